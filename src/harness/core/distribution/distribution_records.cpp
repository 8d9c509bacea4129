/*
 * Encodes and decodes the payload manifest, the distribution state and the status record as JSON.
 * Enum names go through shared name tables, so `toString` and decoding use the same spellings.
 * Encoders write snake_case keys and leave absent optionals out. Decoders read through a `Reader`
 * bound to a record label, so errors name the record and key. `encodeStored` gives stored files a
 * stable, sorted, pretty form.
 */
#include "harness/core/distribution/distribution_records.hpp"

#include "harness/core/any_json.hpp"
#include "harness/core/distribution/file_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/wayloft.hpp"

#include "harness/core/distribution/json_reader.hpp"

namespace wayloft {
namespace {

using distribution::NameTable;
using distribution::nameOf;
using distribution::parseObject;
using distribution::Reader;

using Ownership = WayloftDistributionStatus::Ownership;
using Integrity = WayloftDistributionStatus::Integrity;
// One table serves both directions: `toString` looks up the name, and `oneOf` maps the text back
// when status is decoded.
constexpr NameTable<Ownership, 3> kOwnershipNames{
    {{Ownership::missing, "missing"}, {Ownership::managed, "managed"}, {Ownership::external, "external"}}};
constexpr NameTable<Integrity, 3> kIntegrityNames{
    {{Integrity::missing, "missing"}, {Integrity::verified, "verified"}, {Integrity::unverifiable, "unverifiable"}}};

// An absent value leaves the key out rather than writing null.
void setOptional(boost::json::object& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

namespace distribution {
const NameTable<WayloftDistributionStatus::Ownership, 3>& ownershipNames() { return kOwnershipNames; }
}  // namespace distribution

// All four conditions are required. A manifest that only sets the flag is not a bridge build.
bool WayloftPayloadManifest::isLegacyUpdateBridge() const {
    return legacyUpdateBridge == true && payloadVersion == Wayloft::legacyUpdateBridgeVersion &&
           wayloftVersion == payloadVersion && minimumCorvaneCapabilities == legacyUpdateBridgeMinimumCapabilities();
}

const CapabilityMap& legacyUpdateBridgeMinimumCapabilities() {
    // Built once on first use and compared as a whole map, so an extra, missing or differently
    // levelled entry breaks equality.
    static const CapabilityMap minimum{
        {"route_control", 2}, {"active_model_aliasing", 1}, {"request_attribution", 2}, {"session_storage", 2}};
    return minimum;
}

std::string_view toString(WayloftDistributionStatus::Ownership ownership) {
    return nameOf(kOwnershipNames, ownership);
}

std::string_view toString(WayloftDistributionStatus::Integrity integrity) {
    return nameOf(kIntegrityNames, integrity);
}

// Records hold no dates, so the date style is ignored throughout.
boost::json::value toJSON(const WayloftPayloadFile& file, DateStyle) {
    return boost::json::object{{"path", file.path}, {"sha256", file.sha256}, {"executable", file.executable}};
}

boost::json::value toJSON(const WayloftPayloadManifest& manifest, DateStyle style) {
    boost::json::object capabilities;
    for (const auto& [name, level] : manifest.minimumCorvaneCapabilities) capabilities[name] = level;
    boost::json::array files;
    for (const auto& file : manifest.files) files.push_back(toJSON(file, style));
    boost::json::object object{
        {"schema_version", manifest.schemaVersion},
        {"payload_version", manifest.payloadVersion},
        {"wayloft_version", manifest.wayloftVersion},
        {"behavior_pack_version", manifest.behaviorPackVersion},
        {"source_release", manifest.sourceRelease},
        {"minimum_corvane_capabilities", std::move(capabilities)},
        {"engine_version", manifest.engineVersion},
        {"files", std::move(files)},
    };
    // Written only when present; an explicit false is kept as false.
    if (manifest.legacyUpdateBridge) object["legacy_update_bridge"] = *manifest.legacyUpdateBridge;
    return object;
}

boost::json::value toJSON(const WayloftDistributionState& state, DateStyle) {
    boost::json::object object{{"schema_version", state.schemaVersion}, {"current_version", state.currentVersion}};
    setOptional(object, "previous_version", state.previousVersion);
    setOptional(object, "adopted_shim_target", state.adoptedShimTarget);
    object["managed_by"] = state.managedBy;
    return object;
}

// Key order here does not matter once `encodeStored` sorts the keys.
boost::json::value toJSON(const WayloftDistributionStatus& status, DateStyle) {
    boost::json::object object{{"installed", status.installed}, {"ownership", toString(status.ownership)}};
    setOptional(object, "current_version", status.currentVersion);
    setOptional(object, "previous_version", status.previousVersion);
    setOptional(object, "executable", status.executable);
    setOptional(object, "behavior_pack_version", status.behaviorPackVersion);
    object["engine_ready"] = status.engineReady;
    object["payload_present"] = status.payloadPresent;
    object["integrity"] = toString(status.integrity);
    object["repair_required"] = status.repairRequired;
    setOptional(object, "issue", status.issue);
    object["path_configured"] = status.pathConfigured;
    setOptional(object, "path_remediation", status.pathRemediation);
    return object;
}

namespace {

// Used only in the error text for a manifest whose top level is not an object. Every numeric kind
// falls to the default.
std::string_view kindName(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::array: return "an array";
        case boost::json::kind::string: return "a string";
        case boost::json::kind::bool_: return "a boolean";
        case boost::json::kind::null: return "null";
        case boost::json::kind::object: return "an object";
        default: return "a number";
    }
}

// Required keys are read in order, and the first missing or mistyped one stops decoding. Each file
// entry gets its own `Reader` label, so errors tell an entry apart from the top level. An absent
// `legacy_update_bridge` stays empty.
WayloftPayloadManifest decodePayloadManifest(const boost::json::object& object) {
    Reader read(object, "payload.json");
    WayloftPayloadManifest manifest;
    manifest.schemaVersion = read.integer("schema_version");
    manifest.payloadVersion = read.text("payload_version");
    manifest.wayloftVersion = read.text("wayloft_version");
    manifest.behaviorPackVersion = read.text("behavior_pack_version");
    manifest.sourceRelease = read.text("source_release");
    manifest.minimumCorvaneCapabilities = read.integerMap("minimum_corvane_capabilities");
    manifest.engineVersion = read.text("engine_version");
    const auto& files = read.required("files");
    if (!files.is_array()) read.fail("files", "is not an array");
    for (const auto& entry : files.as_array()) {
        if (!entry.is_object()) read.fail("files", "holds an entry that is not an object");
        Reader file(entry.as_object(), "payload.json file entry");
        manifest.files.push_back({file.text("path"), file.text("sha256"), file.boolean("executable")});
    }
    manifest.legacyUpdateBridge = read.optionalBoolean("legacy_update_bridge");
    return manifest;
}

}  // namespace

WayloftPayloadManifest readPayloadManifest(const WayloftFileManager& fm, const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "payload.json";
    // The read is capped at the manifest size limit before parsing. Errors name the full file
    // path.
    const boost::json::value value = parseJSONFile(fm.contents(file, files::kManifestFileBytes), file);
    if (!value.is_object())
        throw WayloftError::malformedJSON(file.string(), std::string(kindName(value)) + ", not an object");
    return decodePayloadManifest(value.get_object());
}

WayloftPayloadManifest decodePayloadManifest(std::string_view text) {
    return decodePayloadManifest(parseObject(text, "payload.json"));
}

// The schema version is decoded as written; this function does not check it.
WayloftDistributionState decodeDistributionState(std::string_view text) {
    const auto object = parseObject(text, "distribution.json");
    Reader read(object, "distribution.json");
    WayloftDistributionState state;
    state.schemaVersion = read.integer("schema_version");
    state.currentVersion = read.text("current_version");
    state.previousVersion = read.optionalText("previous_version");
    state.adoptedShimTarget = read.optionalText("adopted_shim_target");
    state.managedBy = read.text("managed_by");
    return state;
}

// Ownership and integrity must be one of the names in their tables.
WayloftDistributionStatus decodeDistributionStatus(std::string_view text) {
    const auto object = parseObject(text, "distribution status");
    Reader read(object, "distribution status");
    WayloftDistributionStatus status;
    status.installed = read.boolean("installed");
    status.ownership = read.oneOf("ownership", kOwnershipNames);
    status.currentVersion = read.optionalText("current_version");
    status.previousVersion = read.optionalText("previous_version");
    status.executable = read.optionalText("executable");
    status.behaviorPackVersion = read.optionalText("behavior_pack_version");
    status.engineReady = read.boolean("engine_ready");
    status.payloadPresent = read.boolean("payload_present");
    status.integrity = read.oneOf("integrity", kIntegrityNames);
    status.repairRequired = read.boolean("repair_required");
    status.issue = read.optionalText("issue");
    status.pathConfigured = read.boolean("path_configured");
    status.pathRemediation = read.optionalText("path_remediation");
    return status;
}

std::string encodeStored(const boost::json::value& value) {
    // Keys sorted at every level and a trailing newline keep the stored text the same for the same
    // record.
    return writeJSON(value, {.pretty = true, .sortedKeys = true, .escapeSlashes = true}) + "\n";
}

}  // namespace wayloft
