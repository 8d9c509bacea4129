#pragma once
// Copying a skill folder whole.
#include <filesystem>

namespace wayloft {

// A whole tree to a target that must not exist yet. Links are recreated as links and never
// followed; sockets, FIFOs and devices are left out, so a stray one cannot block the copy.
// Holes stay holes: a sparse file takes no more room in the copy than in the source. The
// copy is private whatever the source's modes: folders 0700, files 0600 or 0700.
void copySkillTree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace wayloft
