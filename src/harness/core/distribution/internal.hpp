#pragma once
// Helpers shared by the distribution manager's source files only.
#include <filesystem>
#include <string>

namespace wayloft::distribution {

// The path with every symbolic link resolved, as far as the path exists; the rest is kept
// as written (standardised).
std::filesystem::path resolvingSymlinks(const std::filesystem::path& path);

}  // namespace wayloft::distribution
