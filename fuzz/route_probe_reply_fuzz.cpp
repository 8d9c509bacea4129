// The streamed-reply reader of `route test` and its endpoint check over any bytes: a reply is
// refused with one of its two sentences or read into a well-formed assistant message.
#include "cli/support/route_probe_support.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::cli;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto canonical = RouteProbeSupport::canonicalEndpoint(bytes)) {
        // The canonical form is its own canonical form.
        if (RouteProbeSupport::canonicalEndpoint(*canonical) != canonical) std::abort();
    }
    try {
        const RouteProbeReply reply(bytes);
        const auto message = reply.assistantMessage();
        if (!reply.finishReason() || message.at("content").as_string() != reply.content()) std::abort();
        for (const auto& call : reply.toolCalls()) {
            if (!call.is_object() || call.as_object().contains("index")) std::abort();
        }
    } catch (const RouteProbeFailure&) {
    }
    return 0;
}
