#pragma once
// Files only the user may read: folders 0700, files 0600, replaced through a temporary file.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wayloft::files {

// Creates the folder and its missing parents; folders it creates get 0700, existing ones keep
// their mode. Throws std::system_error.
void createPrivateDirectories(const std::filesystem::path& folder);
// Gives a tree the harness has just made the private modes: folders 0700, files 0600, or 0700
// when the file had an execute bit. Links are neither changed nor followed. Throws
// std::system_error naming the entry.
void makeTreePrivate(const std::filesystem::path& root);
// Writes a temporary file created 0600 beside `file`, then renames it over `file`, so readers
// see the old or the new bytes. Throws std::system_error; the old file stays on failure.
void replaceAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace wayloft::files
