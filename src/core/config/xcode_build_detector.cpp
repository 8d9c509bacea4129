/*
 * Locates the Xcode bundle in use and reads its version and build without letting an error escape.
 * selectedBundleCandidates puts the bundle that holds the xcode-select selection ahead of the
 * fallbacks and drops duplicates by normalised path. detectSelectedInstallation takes the first
 * candidate whose Info.plist names Xcode and carries a short version string. The build comes from
 * version.plist, or from Info.plist when that fails. Property-list, process and path failures all
 * become an empty optional or a move to the next candidate.
 */
#include "core/config/xcode_build_detector.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <set>
#include <unistd.h>

#include "core/format/text.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/property_list.hpp"

namespace corvane::XcodeBuildDetector {
namespace {

constexpr const char* xcodeIdentifier = "com.apple.dt.Xcode";
// The tool prints one path; more than this is not a selection.
constexpr std::size_t maxToolOutputBytes = 64 * 1024;
constexpr std::chrono::seconds toolTimeout{5};
// Xcode's property lists are a few kilobytes.
constexpr std::size_t maxPropertyListBytes = 4u << 20;

// A read error, an oversized file or a root that is not a dictionary all yield none instead of an
// exception.
std::optional<boost::json::object> readDictionary(const std::filesystem::path& path) {
    try {
        plist::ReadOptions options;
        options.maxBytes = maxPropertyListBytes;
        options.typedDataAndDates = true;
        auto value = plist::readFile(path, options);
        if (!value || !value->is_object()) return std::nullopt;
        return std::move(value->get_object());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing key and a non-string value, such as a number, both yield none.
std::optional<std::string> stringValue(const boost::json::object& dictionary, const char* key) {
    const auto* value = dictionary.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// An absent identifier compares unequal, so a bundle without one is not Xcode.
bool isXcode(const boost::json::object& info) { return stringValue(info, "CFBundleIdentifier") == xcodeIdentifier; }

// The first executable `xcode-select` in an absolute PATH entry.
std::optional<std::filesystem::path> findTool() {
    const auto path = paths::environment("PATH");
    if (!path) return std::nullopt;
    std::size_t start = 0;
    // The `<=` visits the entry after the last colon. For "/a:" the loop sees "/a", then an empty
    // entry, and start ends at size plus one, which stops it.
    while (start <= path->size()) {
        auto end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        const std::filesystem::path directory(path->substr(start, end - start));
        start = end + 1;
        // Empty and relative entries would name the current folder: never run from there.
        if (!directory.is_absolute()) continue;
        const auto candidate = directory / "xcode-select";
        std::error_code error;
        // The file must be regular and executable by this process. A failed status check sets
        // error and makes is_regular_file false, so that entry is skipped.
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// lexically_normal keeps a trailing slash as an empty filename. Dropping it makes "/A/Xcode.app/"
// equal "/A/Xcode.app", while the root "/" stays as it is.
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

}  // namespace

const std::vector<std::filesystem::path>& defaultFallbacks() {
    static const std::vector<std::filesystem::path> fallbacks{"/Applications/Xcode-beta.app",
                                                              "/Applications/Xcode.app"};
    return fallbacks;
}

std::optional<std::filesystem::path> bundleOfSelection(const std::string& output) {
    if (!text::isValidUtf8(output)) return std::nullopt;
    const auto selection = text::trimmed(output);
    if (selection.empty()) return std::nullopt;
    std::error_code error;
    // A relative selection is resolved against the current directory; a failure there yields none.
    auto current = standardized(std::filesystem::absolute(selection, error));
    if (error) return std::nullopt;
    // Walks up to the nearest ".app" ancestor, so "/Applications/Xcode.app/Contents/Developer"
    // gives "/Applications/Xcode.app". Reaching the root gives none.
    while (current.has_relative_path()) {
        if (current.extension() == ".app") return current;
        current = current.parent_path();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> selectedDeveloperDirectory() {
    const auto tool = findTool();
    if (!tool) return std::nullopt;
    child_process::Request request;
    request.executable = *tool;
    request.arguments = {"-p"};
    request.output = child_process::Output::outputOnly;
    request.input = child_process::Input::none;
    request.timeout = toolTimeout;
    // One byte more than allowed tells a flood from a full answer.
    request.outputLimit = maxToolOutputBytes + 1;
    try {
        const auto result = child_process::run(request);
        // A failed exit, a timeout or output beyond 64 KiB means no selection, and only the
        // fallbacks remain.
        if (!result.succeeded() || result.timedOut || result.output.size() > maxToolOutputBytes) return std::nullopt;
        return bundleOfSelection(result.output);
    } catch (const child_process::SpawnError&) {
        return std::nullopt;
    }
}

std::vector<std::filesystem::path> selectedBundleCandidates(const std::vector<std::filesystem::path>& fallbacks) {
    std::vector<std::filesystem::path> listed;
    if (auto selected = selectedDeveloperDirectory()) listed.push_back(std::move(*selected));
    listed.insert(listed.end(), fallbacks.begin(), fallbacks.end());
    std::vector<std::filesystem::path> candidates;
    std::set<std::filesystem::path> seen;
    for (auto& candidate : listed) {
        // Duplicates are found by their standardized form, but the first spelling listed is the
        // one kept.
        if (seen.insert(standardized(candidate)).second) candidates.push_back(std::move(candidate));
    }
    return candidates;
}

std::optional<std::string> versionPlistBuildNumber(const std::filesystem::path& bundle) {
    const auto version = readDictionary(bundle / "Contents" / "version.plist");
    if (!version) return std::nullopt;
    return stringValue(*version, "ProductBuildVersion");
}

std::optional<std::string> infoPlistBuildNumber(const std::filesystem::path& bundle) {
    const auto info = readDictionary(bundle / "Contents" / "Info.plist");
    if (!info || !isXcode(*info)) return std::nullopt;
    if (auto build = stringValue(*info, "DTXcodeBuild")) return build;
    return stringValue(*info, "CFBundleVersion");
}

std::optional<std::string> detectBuildNumber(const std::filesystem::path& bundle) {
    if (auto build = versionPlistBuildNumber(bundle)) return build;
    return infoPlistBuildNumber(bundle);
}

// A candidate is skipped when its Info.plist is missing, it is not Xcode, or it has no short
// version string. A missing build number does not skip it.
std::optional<Installation> detectSelectedInstallation(const std::vector<std::filesystem::path>& fallbacks) {
    for (const auto& candidate : selectedBundleCandidates(fallbacks)) {
        const auto info = readDictionary(candidate / "Contents" / "Info.plist");
        if (!info || !isXcode(*info)) continue;
        auto version = stringValue(*info, "CFBundleShortVersionString");
        if (!version) continue;
        return Installation{candidate, std::move(*version), detectBuildNumber(candidate)};
    }
    return std::nullopt;
}

// Returns none both when no installation is found and when the one found has no build number.
std::optional<std::string> detectSelectedBuild(const std::vector<std::filesystem::path>& fallbacks) {
    const auto installation = detectSelectedInstallation(fallbacks);
    if (!installation) return std::nullopt;
    return installation->build;
}

}  // namespace corvane::XcodeBuildDetector
