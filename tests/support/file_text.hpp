#pragma once
// Whole files and their lines, for tests that look at what was written byte by byte.
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// The file's bytes ("" when it cannot be read).
std::string readAll(const std::filesystem::path& path);
// The file's bytes; nullopt when it is missing, cannot be read (a folder ...) or holds more than maxBytes.
std::optional<std::string> fileBytes(const std::filesystem::path& path,
                                     std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
// Writes the bytes as given, creating the folder first.
void writeRaw(const std::filesystem::path& path, const std::string& bytes);
// The permission bits of a file or folder (0 when it does not exist).
unsigned fileMode(const std::filesystem::path& path);
// The text split at line feeds; a last line without one still counts, an empty text has none.
std::vector<std::string> lines(const std::string& text);
// The names of a folder's entries (hidden ones included), sorted; none when it cannot be listed.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace corvane::testing
