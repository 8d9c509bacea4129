#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base64 {

std::string encode(std::string_view bytes);                 // standard alphabet, padded
std::string encodeUrlSafeNoPadding(std::string_view bytes); // "-_" alphabet, no "="
// Strict: no white space, correct padding, no stray characters.
std::optional<std::string> decode(std::string_view text);
// URL-safe alphabet, padding optional.
std::optional<std::string> decodeUrlSafe(std::string_view text);

}  // namespace corvane::base64
