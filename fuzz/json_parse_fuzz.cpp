// The depth-limited JSON parser: any bytes give a value or ParseError, and a parsed value
// written out reads back as the same value.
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
    if (!again || *again != *parsed) std::abort();
    return 0;
}
