/*
 * Decodes the update manifest's JSON into a CLIUpdateManifest, looks up one release that carries
 * integrity metadata, and parses and orders version texts. decode requires a "latest" string and a
 * "versions" array and turns each element into a CLIUpdateRelease, throwing ManifestDecodingError
 * at the first shape mismatch. release searches the decoded entries by exact text and refuses an
 * entry missing its hash or signature. parseVersion and compareVersionComponents work only on
 * integer component lists and never touch a manifest.
 */
#include "cli/support/cli_update_manifest.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <charconv>

#include "core/format/json.hpp"
#include "core/format/text.hpp"

namespace corvane::cli {
namespace {

// The manifest is a flat document; anything deeper is not one.
constexpr std::size_t manifestParseDepth = 16;

// For members that must exist as strings; `where` names the enclosing object in the message, e.g.
// "The version manifest has no \"latest\"."
std::string requiredString(const boost::json::object& object, std::string_view key, std::string_view where) {
    const auto* member = object.if_contains(key);
    if (!member) throw ManifestDecodingError("The " + std::string(where) + " has no \"" + std::string(key) + "\".");
    if (!member->is_string()) {
        throw ManifestDecodingError("\"" + std::string(key) + "\" in the " + std::string(where) + " is not a string.");
    }
    return std::string(member->get_string());
}

// A missing member and a JSON null both read as an empty string, so release sees a single "absent"
// form; any other non-string type fails the decode.
std::string optionalString(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || member->is_null()) return {};
    if (!member->is_string()) {
        throw ManifestDecodingError("\"" + std::string(key) + "\" in a release entry is not a string.");
    }
    return std::string(member->get_string());
}

// A missing or non-string "version" fails the whole decode, while the two integrity fields may be
// absent here and are only enforced later by release.
CLIUpdateRelease decodeRelease(const boost::json::value& entry) {
    if (!entry.is_object()) throw ManifestDecodingError("A release entry in \"versions\" is not an object.");
    const auto& object = entry.get_object();
    return {requiredString(object, "version", "release entry"), optionalString(object, "sha256_cli"),
            optionalString(object, "ed_signature_cli")};
}

// One optional leading '+' is dropped, then from_chars must consume every character: "+12" gives
// 12, while "12a" and a value beyond int64 range both give none.
std::optional<std::int64_t> parseComponent(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

}  // namespace

CLIUpdateSupportError CLIUpdateSupportError::versionMissing(const std::string& version) {
    return {Kind::versionMissing, "Version " + version + " has no release entry in the update manifest."};
}
CLIUpdateSupportError CLIUpdateSupportError::integrityMetadataMissing(const std::string& version) {
    return {Kind::integrityMetadataMissing,
            "Version " + version + " is missing sha256_cli or ed_signature_cli metadata."};
}
CLIUpdateSupportError CLIUpdateSupportError::emptyDownload() { return {Kind::emptyDownload, "Downloaded file was empty."}; }

CLIUpdateManifest CLIUpdateManifest::decode(std::string_view text) {
    const auto document = json::tryParse(text, manifestParseDepth);
    if (!document) throw ManifestDecodingError("The version manifest is not valid JSON.");
    if (!document->is_object()) throw ManifestDecodingError("The version manifest is not a JSON object.");
    const auto& object = document->get_object();
    CLIUpdateManifest manifest;
    manifest.latest = requiredString(object, "latest", "version manifest");
    const auto* versions = object.if_contains("versions");
    if (!versions) throw ManifestDecodingError("The version manifest has no \"versions\".");
    if (!versions->is_array()) throw ManifestDecodingError("\"versions\" in the version manifest is not a list.");
    // Entries keep manifest order, and one malformed entry aborts the whole decode rather than
    // being skipped.
    for (const auto& entry : versions->get_array()) manifest.versions.push_back(decodeRelease(entry));
    return manifest;
}

// Only the first entry with matching text counts: it either returns or throws, so a later
// duplicate that has metadata is never reached.
const CLIUpdateRelease& CLIUpdateManifest::release(std::string_view version) const {
    for (const auto& entry : versions) {
        if (entry.version != version) continue;
        if (entry.sha256CLI.empty() || entry.edSignatureCLI.empty()) {
            throw CLIUpdateSupportError::integrityMetadataMissing(std::string(version));
        }
        return entry;
    }
    throw CLIUpdateSupportError::versionMissing(std::string(version));
}

// Traced: "1.21.0-beta.2" keeps "1.21.0" and yields {1, 21, 0}; "--2.0" drops its leading hyphens
// first and yields {2, 0}.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    std::string_view kept = trimmed;
    // Leading hyphens are skipped; the next hyphen cuts off the suffix.
    kept.remove_prefix(std::min(kept.find_first_not_of('-'), kept.size()));
    kept = kept.substr(0, kept.find('-'));

    std::vector<std::int64_t> components;
    while (!kept.empty()) {
        const auto dot = kept.find('.');
        const std::string_view field = kept.substr(0, dot);
        kept = dot == std::string_view::npos ? std::string_view() : kept.substr(dot + 1);
        // Empty fields from doubled or trailing dots are skipped rather than refused, so "1..2."
        // yields {1, 2}.
        if (field.empty()) continue;
        const auto value = parseComponent(field);
        if (!value) return std::nullopt;
        components.push_back(*value);
    }
    // A text with no fields left, such as "" or "-beta", is refused here.
    if (components.empty()) return std::nullopt;
    return components;
}

// The shorter list is padded with zeros: {1, 20} against {1, 20, 1} differs at index 2 where 0 <
// 1, giving ascending (a is the older).
VersionOrder compareVersionComponents(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t left = i < a.size() ? a[i] : 0;
        const std::int64_t right = i < b.size() ? b[i] : 0;
        if (left != right) return left < right ? VersionOrder::ascending : VersionOrder::descending;
    }
    return VersionOrder::same;
}

}  // namespace corvane::cli
