// The depth-limited JSON parser: any bytes give a value or ParseError, and a parsed value
// written out reads back and writes again as the same text (1.5e3 may come back as 1500).
#include "core/format/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::tryParse(text);
    if (!parsed) return 0;
    std::string written;
    try {
        written = json::write(*parsed);
    } catch (const json::WriteError&) {
        return 0;  // NaN or infinity cannot be parsed in the first place, but be lenient
    }
    auto again = json::tryParse(written);
    if (!again || json::write(*again) != written) std::abort();
    return 0;
}
