// "payload.json", "distribution.json" and the distribution status record over any bytes: a
// reader refuses with the harness's own errors alone, and what it accepts its writer writes
// back to text that reads to the same record and is a fixed point.
#include "harness/core/distribution/distribution_records.hpp"
#include "harness/core/error.hpp"

#include "fuzz_property.hpp"
#include <cstdint>
#include <cstdlib>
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
    } catch (const WayloftError&) {
        return;  // the file's reader names the file when its text is not JSON
    } catch (...) {
        brokenProperty("a reader refuses with the harness's own errors alone");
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
    roundTrip<WayloftPayloadManifest>(
        text, [](std::string_view t) { return decodePayloadManifestFile(t, "/payload/payload.json"); });
    roundTrip<WayloftDistributionState>(text, [](std::string_view t) { return decodeDistributionState(t); });
    roundTrip<WayloftDistributionStatus>(text, [](std::string_view t) { return decodeDistributionStatus(t); });
    return 0;
}
