#pragma once
// Small stand-ins for the engine's package tarball: a gzip tar built from the given entries.
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::testing {

struct ArchiveEntry {
    std::string path;  // inside the archive, e.g. "package/bin/opencode"
    std::string bytes;
    mode_t mode = 0644;
};

// The bytes of a .tgz holding the entries (built with /usr/bin/tar).
std::string makeTarball(const std::vector<ArchiveEntry>& entries);
// A package whose "package/bin/opencode" is a shell script printing `marker`.
std::string makeEnginePackage(const std::string& marker = "engine");

}  // namespace corvane::testing
