/*
 * Builds a gzip tar in memory: each entry is written into a fresh temporary tree and given its
 * mode, /usr/bin/tar archives exactly the listed paths, and the archive is read back before the
 * whole directory is deleted. makeEnginePackage fills it with a package.json and an executable
 * shell script that prints the marker.
 */
#include "support/engine_archive.hpp"

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "core/platform/child_process.hpp"
#include "support/file_text.hpp"

namespace corvane::testing {

std::string makeTarball(const std::vector<ArchiveEntry>& entries) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "corvane-archive-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path directory = pattern;
    const fs::path tree = directory / "tree";
    fs::create_directories(tree);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        // The mode is set after writing, so the umask at creation does not decide it.
        writeRaw(tree / entry.path, entry.bytes);
        ::chmod((tree / entry.path).c_str(), entry.mode);
        names.push_back(entry.path);
    }
    const fs::path archive = directory / "archive.tgz";
    child_process::Request request;
    request.executable = "/usr/bin/tar";
    request.arguments = {"-czf", archive.string(), "-C", tree.string()};
    // Names are relative to the tree through -C, so the archive holds only the given paths, in the
    // given order.
    request.arguments.insert(request.arguments.end(), names.begin(), names.end());
    const auto result = child_process::run(request);
    std::string bytes = readAll(archive);
    // The directory is removed before the tar result is checked, so a failure leaves nothing
    // behind.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    if (!result.succeeded()) throw std::runtime_error("tar failed: " + result.output);
    return bytes;
}

std::string makeEnginePackage(const std::string& marker) {
    return makeTarball({{"package/package.json", R"({"name":"opencode-linux-x64","version":"1.18.4"})"},
                        {"package/bin/opencode", "#!/bin/sh\necho " + marker + "\n", 0755}});
}

}  // namespace corvane::testing
