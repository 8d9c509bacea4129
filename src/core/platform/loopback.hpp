#pragma once
// The one loopback test of the whole system: literal spellings only, no name lookup.
#include <string_view>

namespace corvane {

// "localhost", "::1", "0:0:0:0:0:0:0:1" (optionally in one pair of brackets, any letter case)
// and dotted quads 127.a.b.c written in plain decimal without leading zeros.
bool isLocalhostHost(std::string_view host);
// The host of a parsed URL passes isLocalhostHost; false when the text does not parse or has no host.
bool isLocalhostURL(std::string_view url);

}  // namespace corvane
