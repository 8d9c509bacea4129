// The session journal's line decoder: any line gives an event or none, and a decoded event
// written out decodes again to the same line.
#include "core/records/session_report_event.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto event = SessionReportEvent::decodeLine(line);
    if (!event) return 0;
    std::string written;
    try {
        written = event->encodedLine();
    } catch (const json::WriteError&) {
        return 0;
    }
    // What the journal writes, it must read back.
    auto again = SessionReportEvent::decodeLine(written);
    if (!again || again->encodedLine() != written) std::abort();
    return 0;
}
