#pragma once
// The one mask for secrets in any text this system shows or keeps (failure texts, tool errors,
// upstream error messages, the proxy log, the agent's launch journal), and the sanitizer that
// makes an outside error text safe to show: one line, masked, trimmed and cut.
#include <string>
#include <string_view>

namespace corvane::SensitiveTextSanitizer {

inline constexpr std::string_view stars = "***";

// Every credential in the text replaced by `marker`, the rest unchanged byte for byte:
// - a URL's password: "scheme://user:" up to the last "@" of the URL (so the password may hold
//   "/", "?", "#" or even a space);
// - "Bearer <token>";
// - header, assignment and JSON forms ("name: value", "name=value", "\"name\": \"value\"",
//   "\"name\": [\"value\", ...]") of every key name the system stores or sends: each provider's
//   key variable, the local credential's and the log key's names, "authorization", and anything
//   called api-key, x-api-key, x-goog-api-key, api_key, apiKey ... in any letter case.
// An authorization value runs to the end of the line or a quote; other values to white space,
// a comma, semicolon, ampersand or quote; a JSON string value is masked whole.
std::string mask(std::string_view text, std::string_view marker = stars);

// Line breaks become spaces; credentials become "***" (mask above); the result is trimmed and,
// when longer than maxCharacters (grapheme clusters; negative means no limit), cut and followed
// by "...".
std::string sanitize(std::string_view text, int maxCharacters);

}  // namespace corvane::SensitiveTextSanitizer
