#include "harness/core/distribution/distribution_records.hpp"

#include "harness/core/wayloft.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <cmath>
#include <utility>

namespace wayloft {
namespace {

constexpr unsigned kMaxDepth = 32;

// The written names of an enumeration, its first entry the fallback.
template <typename Value, std::size_t N>
using NameTable = std::array<std::pair<Value, std::string_view>, N>;

using Ownership = WayloftDistributionStatus::Ownership;
using Integrity = WayloftDistributionStatus::Integrity;
constexpr NameTable<Ownership, 3> kOwnershipNames{
    {{Ownership::missing, "missing"}, {Ownership::managed, "managed"}, {Ownership::external, "external"}}};
constexpr NameTable<Integrity, 3> kIntegrityNames{
    {{Integrity::missing, "missing"}, {Integrity::verified, "verified"}, {Integrity::unverifiable, "unverifiable"}}};

boost::json::object parseObject(std::string_view text, std::string_view what) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error, {}, options);
    if (error) throw WayloftDecodingError(std::string(what) + " is not valid JSON");
    if (!value.is_object()) throw WayloftDecodingError(std::string(what) + " is not a JSON object");
    return std::move(value.as_object());
}

// Required and optional members with their types; a failure names the key.
class Reader {
public:
    Reader(const boost::json::object& object, std::string_view what) : object_(object), what_(what) {}

    const boost::json::value& required(std::string_view key) const {
        const auto* value = object_.if_contains(key);
        if (!value) fail(key, "is missing");
        return *value;
    }
    const boost::json::value* optional(std::string_view key) const { return object_.if_contains(key); }

    std::string text(std::string_view key) const { return textValue(key, required(key)); }
    std::optional<std::string> optionalText(std::string_view key) const {
        const auto* value = optional(key);
        if (!value) return std::nullopt;
        return textValue(key, *value);
    }
    bool boolean(std::string_view key) const { return booleanValue(key, required(key)); }
    std::optional<bool> optionalBoolean(std::string_view key) const {
        const auto* value = optional(key);
        if (!value) return std::nullopt;
        return booleanValue(key, *value);
    }
    std::int64_t integer(std::string_view key) const { return integerValue(key, required(key)); }

    std::string textValue(std::string_view key, const boost::json::value& value) const {
        if (!value.is_string()) fail(key, "is not a string");
        return std::string(value.as_string());
    }
    bool booleanValue(std::string_view key, const boost::json::value& value) const {
        if (!value.is_bool()) fail(key, "is not a Boolean");
        return value.as_bool();
    }
    std::int64_t integerValue(std::string_view key, const boost::json::value& value) const {
        if (value.is_int64()) return value.as_int64();
        if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(value.as_uint64());
        if (value.is_double()) {
            double number = value.as_double();
            if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
                return static_cast<std::int64_t>(number);
        }
        fail(key, "is not an integer");
    }

    // One of the names in `names`, as its value.
    template <typename Value, std::size_t N>
    Value oneOf(std::string_view key, const NameTable<Value, N>& names) const {
        const std::string name = text(key);
        for (const auto& [value, candidate] : names)
            if (candidate == name) return value;
        fail(key, "is not a known value");
    }

    [[noreturn]] void fail(std::string_view key, std::string_view problem) const {
        throw WayloftDecodingError(std::string(what_) + ": \"" + std::string(key) + "\" " + std::string(problem));
    }

private:
    const boost::json::object& object_;
    std::string_view what_;
};

template <typename Value, std::size_t N>
std::string_view nameOf(const NameTable<Value, N>& names, Value value) {
    for (const auto& [candidate, name] : names)
        if (candidate == value) return name;
    return names.front().second;
}

void setOptional(boost::json::object& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

bool WayloftPayloadManifest::isLegacyUpdateBridge() const {
    return legacyUpdateBridge == true && payloadVersion == Wayloft::legacyUpdateBridgeVersion &&
           wayloftVersion == payloadVersion && minimumCorvaneCapabilities == legacyUpdateBridgeMinimumCapabilities();
}

const CapabilityMap& legacyUpdateBridgeMinimumCapabilities() {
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

WayloftPayloadManifest decodePayloadManifest(std::string_view text) {
    const auto object = parseObject(text, "payload.json");
    Reader read(object, "payload.json");
    WayloftPayloadManifest manifest;
    manifest.schemaVersion = read.integer("schema_version");
    manifest.payloadVersion = read.text("payload_version");
    manifest.wayloftVersion = read.text("wayloft_version");
    manifest.behaviorPackVersion = read.text("behavior_pack_version");
    manifest.sourceRelease = read.text("source_release");
    const auto& capabilities = read.required("minimum_corvane_capabilities");
    if (!capabilities.is_object()) read.fail("minimum_corvane_capabilities", "is not an object");
    for (const auto& member : capabilities.as_object())
        manifest.minimumCorvaneCapabilities[std::string(member.key())] =
            read.integerValue("minimum_corvane_capabilities", member.value());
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
    return writeJSON(value, {.pretty = true, .sortedKeys = true, .escapeSlashes = true}) + "\n";
}

}  // namespace wayloft
