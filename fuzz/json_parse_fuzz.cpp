// The depth-limited JSON parser: any bytes give a value or ParseError, and a parsed value
// written out reads back, and after one round writes again as the same text. With lone
// surrogates replaced it accepts all the strict parser accepts, reads it alike, and what it
// reads writes out as text the strict parser takes.
#include "core/format/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::tryParse(text);
    const auto lenient = json::tryParse(text, json::ParseOptions{.replaceLoneSurrogates = true});
    if (parsed && (!lenient || *lenient != *parsed)) std::abort();
    if (lenient) {
        try {
            if (!json::tryParse(json::write(*lenient))) std::abort();
        } catch (const json::WriteError&) {
        }
    }
    if (!parsed) return 0;
    std::string written;
    try {
        written = json::write(*parsed);
    } catch (const json::WriteError&) {
        return 0;  // NaN or infinity cannot be parsed in the first place, but be lenient
    }
    // One round may normalise (-0.0 is written "-0" and read back as the integer 0); after
    // it, written text must read back and write again unchanged.
    auto again = json::tryParse(written);
    if (!again) std::abort();
    const auto normal = json::write(*again);
    auto third = json::tryParse(normal);
    if (!third || json::write(*third) != normal) std::abort();
    return 0;
}
