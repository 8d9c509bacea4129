/*
 * Small file helpers for tests: whole-file reads (one that gives "" on failure, one that can
 * refuse by size or read failure), raw writes, permission bits, splitting text into lines and
 * sorted folder listings. Each function stands alone and shares no state.
 */
#include "support/file_text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace corvane::testing {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields no characters, so a missing file reads as "".
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> fileBytes(const std::filesystem::path& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    // The last short read sets failbit, but gcount() still holds its bytes, so the loop runs once
    // more to keep them.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        // Comparing against the room left avoids overflowing bytes.size() + gcount(). For example,
        // with maxBytes 10, 8 bytes held and a 3-byte chunk, 3 > 2 returns nullopt.
        if (static_cast<std::size_t>(in.gcount()) > maxBytes - bytes.size()) return std::nullopt;
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // A folder opens, then fails its first read.
    if (in.bad() || (!in.eof())) return std::nullopt;
    return bytes;
}

void writeRaw(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat info {};
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // regular file's 0100644 becomes 0644.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    // "a\n\nb" gives {"a", "", "b"}, while "a\n" gives just {"a"} because start reaches the size.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // An error at any point ends the loop quietly; names gathered before it are kept.
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // directory_iterator gives no set order, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace corvane::testing
