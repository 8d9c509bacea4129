// The harness's update feed decoder: any bytes give a feed or a decoding error, and a decoded
// feed written out decodes to the same feed; release URLs read as URLs without trouble.
#include "harness/core/update/update_records.hpp"

#include "harness/core/json_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wayloft;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    WayloftUpdateFeed feed;
    try {
        feed = decodeUpdateFeed(text);
    } catch (const WayloftDecodingError&) {
        return 0;
    }
    for (const auto& release : feed.releases) {
        (void)update_url::scheme(release.url);
        (void)update_url::filePath(release.url);
    }
    std::string written;
    try {
        written = writeJSON(toJSON(feed));
    } catch (const std::domain_error&) {
        std::abort();  // a decoded feed holds no number the writer refuses
    }
    if (!(decodeUpdateFeed(written) == feed)) std::abort();
    return 0;
}
