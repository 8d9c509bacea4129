#pragma once
// Reading a file whole, never blocking on a FIFO or a device, and its SHA-256 digest as the
// harness's receipts keep it.
#include <filesystem>
#include <string>
#include <string_view>

namespace wayloft {

// The bytes of a regular file (symbolic links followed). Anything else, a FIFO included,
// fails without waiting; throws std::filesystem::filesystem_error.
std::string readRegularFile(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// The same over a regular file's bytes, read in pieces so a large file is never held whole.
// Throws std::filesystem::filesystem_error naming the file.
std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace wayloft
