#include "harness/core/skills/skill_tree.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace wayloft {

void copySkillTree(const fs::path& source, const fs::path& target) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_symlink(status)) {
        fs::create_symlink(fs::read_symlink(source), target);
    } else if (fs::is_directory(status)) {
        if (!fs::create_directory(target))
            throw fs::filesystem_error("cannot copy skill", source, target, std::make_error_code(std::errc::file_exists));
        for (const auto& entry : fs::directory_iterator(source))
            copySkillTree(entry.path(), target / entry.path().filename());
        fs::permissions(target, status.permissions());
    } else if (fs::is_regular_file(status)) {
        fs::copy_file(source, target, fs::copy_options::none);
    }
}

}  // namespace wayloft
