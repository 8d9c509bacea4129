#pragma once
// Makes an outside error text safe to show and keep: one line, credentials masked,
// trimmed and cut.
#include <string>
#include <string_view>

namespace corvane::SensitiveTextSanitizer {

// Line breaks become spaces; bearer tokens, api-key and authorization values and URL
// passwords become "***"; the result is trimmed and, when longer than maxCharacters (grapheme
// clusters; negative means no limit), cut and followed by "...".
std::string sanitize(std::string_view text, int maxCharacters);

// Every URL in the text ("scheme://user:password@host...") with its password shown as "***";
// the rest of the text is unchanged. For any text that repeats a URL to a user.
std::string maskURLPasswords(std::string_view text);

}  // namespace corvane::SensitiveTextSanitizer
