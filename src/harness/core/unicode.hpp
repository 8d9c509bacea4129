#pragma once
// UTF-8 helpers of the harness.
#include <string>
#include <string_view>

namespace wayloft::unicode {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, one replacement per
// maximal invalid subpart (the same result as the platform's lenient decoders).
std::string repairedUTF8(std::string_view bytes);
bool isValidUTF8(std::string_view bytes);
// Without white space and line breaks at either end (Unicode's, not only ASCII's).
std::string trimmedWhitespace(std::string_view text);
// ASCII letters in lower case, every other byte as it is (names, schemes, hex digests, answers).
std::string asciiLowercased(std::string text);

}  // namespace wayloft::unicode
