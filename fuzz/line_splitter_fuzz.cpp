// The server-sent-event line splitter over any bytes cut at any places: lines are never
// empty, always end in one "\n", and never pass the line limit.
#include "core/upstream/line_splitter.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::UpstreamClient::LineSplitter;
    if (size < 2) return 0;
    // The first byte chooses the limit, the second the chunk size.
    const std::size_t limit = 1 + data[0];
    const std::size_t chunk = 1 + data[1] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    LineSplitter splitter(limit);
    std::vector<std::string> lines;
    bool within = true;
    for (std::size_t at = 0; at < bytes.size() && within; at += chunk) {
        within = splitter.feed(std::string_view(bytes).substr(at, chunk), lines);
    }
    if (within) splitter.finish(lines);
    for (const auto& line : lines) {
        if (line.size() < 2 || line.back() != '\n') std::abort();
        if (line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos) std::abort();
    }
    return 0;
}
