// "payload.json", "distribution.json" and the distribution status record over any bytes: a
// reader refuses with the harness's decoding error alone, and what it accepts its writer writes
// back to text that reads to the same record and is a fixed point.
#include "harness/core/distribution/distribution_records.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace wayloft;

template <typename Record, typename Decode>
void roundTrip(std::string_view text, Decode decode) {
    Record record;
    try {
        record = decode(text);
    } catch (const WayloftDecodingError&) {
        return;
    } catch (...) {
        brokenProperty("a reader refuses with its own decoding error alone");
    }
    std::string written;
    try {
        written = encodeStored(toJSON(record));
        const Record again = decode(written);
        requireProperty(again == record, "what was read, written back, reads the same");
        requireProperty(encodeStored(toJSON(again)) == written, "the written text is a fixed point");
    } catch (...) {
        brokenProperty("what was read can be written and read again");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<WayloftPayloadManifest>(text, [](std::string_view t) { return decodePayloadManifest(t); });
    roundTrip<WayloftDistributionState>(text, [](std::string_view t) { return decodeDistributionState(t); });
    roundTrip<WayloftDistributionStatus>(text, [](std::string_view t) { return decodeDistributionStatus(t); });
    return 0;
}
