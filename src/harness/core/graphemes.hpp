#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text, for the limits and
// cuts that count characters rather than bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace wayloft::graphemes {

// Counting stops once it passes `limit`, so a huge text costs no more than the limit.
std::size_t count(std::string_view utf8, std::size_t limit = static_cast<std::size_t>(-1));
// The first `maximum` characters; never splits a UTF-8 sequence.
std::string prefix(std::string_view utf8, std::size_t maximum);
// The same, and whole characters only as long as they take at most `maximumBytes` bytes as
// `measure` counts the bytes of a piece (as they are, when it is none). A single character
// longer than that gives the empty text.
std::string prefix(std::string_view utf8, std::size_t maximum, std::size_t maximumBytes,
                   std::size_t (*measure)(std::string_view) = nullptr);
// Runs of Unicode White_Space collapsed to one blank, none at either end.
std::string collapsedWhitespace(std::string_view utf8);

}  // namespace wayloft::graphemes
