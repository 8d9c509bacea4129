#pragma once
// SHA-256 digests as the harness's receipts and manifests keep them.
#include <filesystem>
#include <string>
#include <string_view>

namespace wayloft {

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// The same over a regular file's bytes (links followed), read in pieces so a large file is
// never held whole. Throws files::FileReadError.
std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace wayloft
