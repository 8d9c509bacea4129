// The route files over any bytes: "route.json", the sibling's "fernhold-route.json" and its
// request lease files. Whatever a reader accepts, its writer writes back to text that the
// reader reads to the same value, and that text is a fixed point.
#include "cli/support/route_state_store.hpp"
#include "core/records/fernhold_request_lease.hpp"
#include "core/records/fernhold_route_store.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <string_view>

namespace {

template <typename Value, typename Decode, typename Encode>
void roundTrip(std::string_view text, Decode decode, Encode encode) {
    const std::optional<Value> value = decode(text);
    if (!value) return;
    const std::string written = encode(*value);
    const std::optional<Value> again = decode(written);
    requireProperty(again && *again == *value && encode(*again) == written,
                    "what the reader accepts is written back to text that reads the same and is a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<cli::RouteSelection>(
        text, [](std::string_view t) { return cli::RouteStateStore::decode(t); },
        [](const cli::RouteSelection& v) { return cli::RouteStateStore::encode(v); });
    roundTrip<FernholdRoute>(
        text, [](std::string_view t) { return FernholdRouteStore::decode(t); },
        [](const FernholdRoute& v) { return FernholdRouteStore::encode(v); });
    roundTrip<IndependentRequestActivity>(
        text, [](std::string_view t) { return IndependentRequestActivity::decode(t); },
        [](const IndependentRequestActivity& v) { return v.encoded(); });
    return 0;
}
