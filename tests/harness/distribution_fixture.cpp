/*
 * Provides helpers shared by the distribution tests. They build payload folders with manifests,
 * edit manifests in place, turn thrown exceptions into their messages, and snapshot the activation
 * paths. makePayload writes the files and has WayloftDistributionManager create the manifest, then
 * uses editManifest to set the version, so manifests always have the manager's own format. picture
 * reads each activation path with lstat, so a link is described by its own text rather than
 * followed. Snapshots compare by value.
 */
#include "distribution_fixture.hpp"

#include "support/file_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>

namespace wayloft::testing {

// Only exceptions derived from std::exception become their message. A body that returns normally
// yields the fixed "(no failure)" text.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

// The mode is set after writing, so the file ends with exactly the requested bits whatever the
// umask.
void writeFile(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
    corvane::testing::writeRaw(path, bytes);
    ::chmod(path.c_str(), mode);
}

std::filesystem::path makePayload(const std::filesystem::path& folder, const std::string& version,
                                  const std::map<std::string, std::string>& extra) {
    writeFile(folder / "bin/wlft", "#!/bin/sh\necho payload " + version + "\n", 0755);
    writeFile(folder / "Resources/x.txt", "resource of " + version + "\n");
    for (const auto& [path, bytes] : extra) writeFile(folder / path, bytes);
    // createManifest yields version 0.8.4 here, which is why only other versions are edited
    // afterwards.
    WayloftDistributionManager(WayloftPaths(folder)).createManifest(folder, "v" + version, false);
    if (version != "0.8.4") editManifest(folder, [&](WayloftPayloadManifest& manifest) {
        manifest.payloadVersion = version;
        manifest.wayloftVersion = version;
    });
    return folder;
}

void editManifest(const std::filesystem::path& payload, const std::function<void(WayloftPayloadManifest&)>& change) {
    auto manifest = decodePayloadManifest(corvane::testing::readAll(payload / "payload.json"));
    change(manifest);
    // Only payload.json is rewritten. The payload files and the digests the change left are not
    // recomputed, which lets tests plant mismatches.
    corvane::testing::writeRaw(payload / "payload.json", encodeStored(toJSON(manifest)));
}

ActivationPicture picture(const WayloftPaths& paths) {
    ActivationPicture result;
    for (const auto& path : {paths.activeVersion(), paths.stableExecutable(), paths.distributionState(),
                             paths.userExecutable()}) {
        struct stat info {};
        std::string entry = path.filename().string() + ": ";
        if (::lstat(path.c_str(), &info) != 0) {
            entry += "absent";
        } else if (S_ISLNK(info.st_mode)) {
            entry += "link " + std::filesystem::read_symlink(path).string();
        } else if (S_ISREG(info.st_mode)) {
            char mode[8];
            // Keeps all permission bits, including the special ones, printed in octal. An
            // owner-only state file shows as "600".
            std::snprintf(mode, sizeof mode, "%o", info.st_mode & 07777);
            entry += std::string("file ") + mode + " " + corvane::testing::readAll(path);
        } else {
            entry += "other";
        }
        result.entries.push_back(entry);
    }
    // Version names are recorded alongside the paths, so a stray or leftover directory under
    // versions also changes the snapshot.
    result.versions = corvane::testing::namesIn(paths.versions());
    return result;
}

std::ostream& operator<<(std::ostream& out, const ActivationPicture& picture) {
    // Prints one entry per line, then the version names on a single line, so gtest can show a
    // readable diff when snapshots differ.
    for (const auto& entry : picture.entries) out << entry << "\n";
    out << "versions:";
    for (const auto& name : picture.versions) out << " " << name;
    return out;
}

}  // namespace wayloft::testing
