#include "harness/core/skills/skill_tree.hpp"

#include "harness/core/file_reader.hpp"
#include "harness/core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace fs = std::filesystem;

namespace wayloft {
namespace {

[[noreturn]] void fail(const fs::path& source, const fs::path& target, int error) {
    throw fs::filesystem_error("cannot copy skill", source, target, std::error_code(error, std::generic_category()));
}

// Through the one reader, so a file swapped for a FIFO meanwhile fails instead of waiting,
// and holes stay holes.
void copyFile(const fs::path& source, const fs::path& target) {
    files::RegularFile from(source, SIZE_MAX);
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (to < 0) fail(source, target, errno);
    try {
        from.copyTo(to, target);
    } catch (...) {
        ::close(to);
        throw;
    }
    // Private as makeTreePrivate leaves a file: an execute bit keeps it executable.
    int error = ::fchmod(to, (from.status().st_mode & 0111) != 0 ? 0700 : 0600) == 0 ? 0 : errno;
    if (::close(to) != 0 && error == 0) error = errno;
    if (error != 0) fail(source, target, error);
}

void copyTree(const fs::path& source, const fs::path& target) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_symlink(status)) {
        fs::create_symlink(fs::read_symlink(source), target);
    } else if (fs::is_directory(status)) {
        // Private from the start: nobody else reads into the copy while it is filled.
        if (::mkdir(target.c_str(), 0700) != 0) fail(source, target, errno);
        for (const auto& entry : fs::directory_iterator(source))
            copyTree(entry.path(), target / entry.path().filename());
    } else if (fs::is_regular_file(status)) {
        copyFile(source, target);
    }
}

}  // namespace

void copySkillTree(const fs::path& source, const fs::path& target) {
    copyTree(source, target);
    files::makeTreePrivate(target);
}

}  // namespace wayloft
