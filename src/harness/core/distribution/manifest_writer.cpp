/*
 * Builds and writes a payload's manifest. `createManifest` resolves the payload root and lets
 * `Walk` collect every regular file with its digest and executable flag. It sorts the entries,
 * fills the versions and capabilities from the `Wayloft` constants, and writes payload.json
 * atomically at the root. `validateRelativePaths` holds the path rules that `verifyInstalled`
 * applies to installed manifests. The file also defines `resolvingSymlinks`, which the other
 * distribution sources share.
 */
#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/distribution/internal.hpp"
#include "harness/core/distribution/semantic_version.hpp"

#include "harness/core/error.hpp"
#include "harness/core/file_digest.hpp"
#include "harness/core/wayloft.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

namespace wayloft {
namespace {

struct Walk {
    const WayloftFileManager& fm;
    std::vector<WayloftPayloadFile> files;

    // Entries starting with "." are skipped at every depth. Relative paths are joined with "/",
    // whatever the platform.
    void collectFiles(const std::filesystem::path& directory, const std::string& prefix) {
        for (const auto& name : fm.contentsOfDirectory(directory)) {
            if (name.starts_with(".")) continue;
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // Only the manifest at the top of the payload is left out.
            if (relative == "payload.json") continue;
            const auto entry = directory / name;
            // The item is examined without following links, so any link inside the payload aborts
            // the walk.
            switch (fm.itemType(entry)) {
                case WayloftFileManager::ItemType::symbolicLink:
                    throw WayloftError::commandFailed("Payload contains symlink: " + relative);
                case WayloftFileManager::ItemType::directory: collectFiles(entry, relative); break;
                case WayloftFileManager::ItemType::regular:
                    files.push_back({relative, WayloftDistributionManager::sha256(entry), fm.isExecutableFile(entry)});
                    break;
                case WayloftFileManager::ItemType::other: break;  // pipes, sockets, devices
            }
        }
    }
};

}  // namespace

namespace distribution {

// Resolves the part of the path that exists. On an error or an empty result it falls back to the
// standardized input.
std::filesystem::path resolvingSymlinks(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(standardizedPath(path), error);
    if (error || resolved.empty()) return standardizedPath(path);
    return standardizedPath(resolved);
}

}  // namespace distribution

std::string WayloftDistributionManager::sha256(const std::filesystem::path& file) { return sha256OfFile(file); }

// Refuses an empty list, duplicate paths, absolute paths and a top-level "payload.json". It also
// refuses any empty, "." or ".." component, so "bin//wlft", "bin/" and "a/../b" all fail.
void WayloftDistributionManager::validateRelativePaths(const std::vector<WayloftPayloadFile>& files) {
    if (files.empty()) throw WayloftError::commandFailed("Wayloft payload contains no files");
    // The views point into the strings of `files`, which outlive the set.
    std::set<std::string_view> seen;
    for (const auto& file : files)
        if (!seen.insert(file.path).second)
            throw WayloftError::commandFailed("Wayloft payload contains duplicate file paths");
    for (const auto& file : files) {
        bool unsafe = file.path.starts_with("/") || file.path == "payload.json";
        std::size_t start = 0;
        while (!unsafe) {
            std::size_t slash = file.path.find('/', start);
            std::string_view piece = std::string_view(file.path).substr(
                start, slash == std::string::npos ? std::string::npos : slash - start);
            unsafe = piece.empty() || piece == "." || piece == "..";
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (unsafe) throw WayloftError::commandFailed("Unsafe payload path: " + file.path);
    }
}

WayloftPayloadManifest WayloftDistributionManager::createManifest(const std::filesystem::path& payload,
                                                                  const std::string& sourceRelease,
                                                                  bool legacyUpdateBridge) {
    char resolved[PATH_MAX];
    // Links above and at the root are resolved once here; the walk then rejects links inside it.
    if (!::realpath(payload.c_str(), resolved))
        throw WayloftError::commandFailed("Could not resolve payload root: " + payload.string());
    const std::filesystem::path root = resolved;

    Walk walk{*fm_, {}};
    walk.collectFiles(root, "");
    // Text order of the paths (byte order for ASCII: upper case first), stable.
    std::stable_sort(walk.files.begin(), walk.files.end(), [](const auto& a, const auto& b) {
        return distribution::canonicalComposition(a.path) < distribution::canonicalComposition(b.path);
    });

    WayloftPayloadManifest manifest;
    manifest.schemaVersion = 1;
    // A legacy bridge build takes the bridge version, and both version fields receive the same
    // value, as `verifyInstalled` requires.
    const std::string version(legacyUpdateBridge ? Wayloft::legacyUpdateBridgeVersion : Wayloft::version);
    manifest.payloadVersion = version;
    manifest.wayloftVersion = version;
    manifest.behaviorPackVersion = std::string(Wayloft::behaviorPackVersion);
    manifest.sourceRelease = sourceRelease;
    if (legacyUpdateBridge) {
        manifest.minimumCorvaneCapabilities = legacyUpdateBridgeMinimumCapabilities();
    } else {
        for (const auto& [name, level] : Wayloft::minimumCorvaneCapabilities())
            manifest.minimumCorvaneCapabilities[name] = level;
    }
    manifest.engineVersion = std::string(Wayloft::openCodeVersion);
    manifest.files = std::move(walk.files);
    // Set only when true, so other manifests keep the default.
    if (legacyUpdateBridge) manifest.legacyUpdateBridge = true;

    // Written after the walk, so the manifest is never among the files it lists.
    fm_->writeAtomically(root / "payload.json", encodeStored(toJSON(manifest)), 0644);
    return manifest;
}

}  // namespace wayloft
