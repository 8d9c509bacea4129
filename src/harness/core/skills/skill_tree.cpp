#include "harness/core/skills/skill_tree.hpp"

#include "harness/core/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace wayloft {
namespace {

void copyTree(const fs::path& source, const fs::path& target) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_symlink(status)) {
        fs::create_symlink(fs::read_symlink(source), target);
    } else if (fs::is_directory(status)) {
        // Private from the start: nobody else reads into the copy while it is filled.
        if (::mkdir(target.c_str(), 0700) != 0)
            throw fs::filesystem_error("cannot copy skill", source, target, std::error_code(errno, std::generic_category()));
        for (const auto& entry : fs::directory_iterator(source))
            copyTree(entry.path(), target / entry.path().filename());
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(source, target, fs::copy_options::none);
    }
}

}  // namespace

void copySkillTree(const fs::path& source, const fs::path& target) {
    copyTree(source, target);
    files::makeTreePrivate(target);
}

}  // namespace wayloft
