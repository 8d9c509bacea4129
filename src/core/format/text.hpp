#pragma once
// Text as users see it: Unicode White_Space trimming, grapheme clusters, NFC.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// Trims Unicode White_Space (and, with newlines, the same: it is a superset).
std::string trimmed(std::string_view utf8);
// The same as a view into `utf8`.
std::string_view trimmedView(std::string_view utf8);
// Trims spaces (Unicode Zs) and tabs only: line ends stay.
std::string trimmedSpaces(std::string_view utf8);
bool isBlank(std::string_view utf8);
// User-perceived characters (grapheme clusters).
std::size_t characterCount(std::string_view utf8);
// The first `count` grapheme clusters.
std::string prefixCharacters(std::string_view utf8, std::size_t count);
std::string nfc(std::string_view utf8);
bool isValidUtf8(std::string_view bytes);
// Longest prefix of at most maxBytes that does not split a UTF-8 sequence.
std::string_view utf8PrefixBytes(std::string_view utf8, std::size_t maxBytes);
// Invalid sequences become U+FFFD.
std::string repairUtf8(std::string_view bytes);
std::string lowercasedAscii(std::string_view text);
bool containsControlCharacters(std::string_view utf8);
bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace corvane::text
