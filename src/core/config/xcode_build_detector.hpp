#pragma once
// Finds the Xcode bundle in use and reads its version and build from its property lists.
// Nothing here fails: every problem narrows the answer to none or moves to the next bundle.
//
// Linux: the selection comes from the first `xcode-select` on PATH (run with "-p", no
// shell, standard input and error on /dev/null, at most 64 KiB of output within 5 s).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::XcodeBuildDetector {

struct Installation {
    std::filesystem::path path;
    std::string version;
    std::optional<std::string> build;
    bool operator==(const Installation&) const = default;
};

// "/Applications/Xcode-beta.app", then "/Applications/Xcode.app".
const std::vector<std::filesystem::path>& defaultFallbacks();

std::optional<Installation> detectSelectedInstallation(
    const std::vector<std::filesystem::path>& fallbacks = defaultFallbacks());
std::optional<std::string> detectSelectedBuild(const std::vector<std::filesystem::path>& fallbacks = defaultFallbacks());
// version.plist's "ProductBuildVersion", else Info.plist's "DTXcodeBuild" or "CFBundleVersion".
std::optional<std::string> detectBuildNumber(const std::filesystem::path& bundle);

// The selected bundle first, then the fallbacks; duplicates (by normalised path) dropped.
std::vector<std::filesystem::path> selectedBundleCandidates(const std::vector<std::filesystem::path>& fallbacks);
// The ".app" bundle holding the tool's selection, or none.
std::optional<std::filesystem::path> selectedDeveloperDirectory();
// The bundle that holds `selection` (the tool's raw output), or none.
std::optional<std::filesystem::path> bundleOfSelection(const std::string& output);
std::optional<std::string> versionPlistBuildNumber(const std::filesystem::path& bundle);
std::optional<std::string> infoPlistBuildNumber(const std::filesystem::path& bundle);

}  // namespace corvane::XcodeBuildDetector
