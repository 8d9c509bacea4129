// The small checks over outside text: Base64 (both alphabets), ISO 8601 dates and the URL
// checks. Decoded or parsed values written back read as the same values.
#include "core/format/base64.hpp"
#include "core/format/dates.hpp"
#include "core/platform/loopback.hpp"
#include "core/upstream/upstream_client.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto bytes = base64::decode(text)) {
        if (base64::decode(base64::encode(*bytes)) != bytes) std::abort();
    }
    if (auto bytes = base64::decodeUrlSafe(text)) {
        if (base64::decodeUrlSafe(base64::encodeUrlSafeNoPadding(*bytes)) != bytes) std::abort();
    }
    if (auto time = dates::parseIso8601(text)) {
        // Journal, history and log lines write dates this way and read them back.
        if (dates::parseIso8601(dates::iso8601WithMilliseconds(*time)) !=
            std::chrono::floor<std::chrono::milliseconds>(*time))
            std::abort();
        if (!dates::parseIso8601(dates::iso8601(*time))) std::abort();
    }
    (void)isLocalhostHost(text);
    (void)isLocalhostURL(text);
    try {
        auto url = UpstreamClient::buildUpstreamURL("/chat/completions", text);
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) std::abort();
    } catch (const UpstreamClient::InvalidUpstreamURL&) {
    }
    return 0;
}
