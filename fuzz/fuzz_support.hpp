#pragma once
// What the targets that check properties share: a broken property stops the run with its name,
// which the finding's log keeps; a target that needs files keeps them in a folder of its own.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

[[noreturn]] inline void brokenProperty(const char* property) {
    std::fprintf(stderr, "broken property: %s\n", property);
    std::abort();
}

inline void requireProperty(bool holds, const char* property) {
    if (!holds) brokenProperty(property);
}

// Made for the run (in memory under /dev/shm where there is one: targets that sync their files
// run several times faster there) and removed when the run ends without a finding.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& name) {
        std::error_code error;
        const bool inMemory = std::filesystem::is_directory("/dev/shm", error);
        std::string pattern = std::string(inMemory ? "/dev/shm/" : "/tmp/") + name + ".XXXXXX";
        if (!::mkdtemp(pattern.data())) brokenProperty("a temporary folder can be made");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
