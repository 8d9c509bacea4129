#pragma once
// Makes an outside error text safe to show and keep: one line, credentials masked,
// trimmed and cut.
#include <string>
#include <string_view>

namespace corvane::SensitiveTextSanitizer {

// Line breaks become spaces; bearer tokens, api-key and authorization values become
// "***"; the result is trimmed and, when longer than maxCharacters (grapheme
// clusters; negative means no limit), cut and followed by "...".
std::string sanitize(std::string_view text, int maxCharacters);

}  // namespace corvane::SensitiveTextSanitizer
