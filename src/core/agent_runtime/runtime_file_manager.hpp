#pragma once
// The file questions and moves of the runtime and link managers, behind one narrow interface so
// tests can make a single step fail.
#include <filesystem>

namespace corvane {

class RuntimeFileManager {
public:
    virtual ~RuntimeFileManager() = default;

    // Follows symbolic links: a dangling link does not exist. For whether something usable is there.
    virtual bool exists(const std::filesystem::path& path) const;
    // Anything at the path itself, a link as it is (a dangling one too). For whether something
    // must be deleted or moved away before the path is free.
    virtual bool isOccupied(const std::filesystem::path& path) const;
    // A regular file (links followed) that this user may execute.
    virtual bool isExecutableFile(const std::filesystem::path& path) const;
    // rename(2); throws files::FileError.
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) const;

    static const RuntimeFileManager& standard();
};

}  // namespace corvane
