/*
 * Supplies built-in records for one provider's model ids whose listing lacks prices and limits.
 * knownModelMetadata strips an exacto suffix in any letter case and compares the rest, lowercased,
 * against fixed ids. It builds the record from one of three price sets and re-appends the suffix
 * through exactoVariant. Which pro price set applies depends on the caller's now compared with the
 * discount end instant.
 */
#include "core/models/known_model_metadata.hpp"

#include "core/format/text.hpp"

#include <chrono>

namespace corvane {

namespace {

struct Prices {
    double prompt, completion, cacheHit, cacheMiss;
};

constexpr Prices flashPrices{0.14, 0.28, 0.0028, 0.14};
constexpr Prices proDiscountedPrices{0.435, 0.87, 0.003625, 0.435};
constexpr Prices proPrices{1.74, 3.48, 0.0145, 1.74};
constexpr std::int64_t deepSeekContextLength = 1'000'000;

// Every record built here shares the 1,000,000-token context, no cache-write price and the same
// three supported parameters; only the prices differ.
UpstreamModel deepSeekRecord(std::string id, const Prices& prices) {
    return UpstreamModel(std::move(id), deepSeekContextLength, prices.prompt, prices.completion, prices.cacheHit,
                         prices.cacheMiss, std::nullopt, {"tools", "tool_choice", "response_format"});
}

}  // namespace

dates::TimePoint deepSeekProDiscountEnd() {
    using namespace std::chrono;
    // sys_days counts in UTC, so the end is a fixed UTC instant, cast to microsecond precision for
    // the returned TimePoint.
    const sys_seconds end = sys_days{year{2026} / May / 31} + hours{15} + minutes{59};
    return time_point_cast<microseconds>(end);
}

std::optional<UpstreamModel> knownModelMetadata(UpstreamProvider provider, std::string_view modelID,
                                                dates::TimePoint now) {
    std::string id(modelID);
    const bool exacto = text::hasSuffix(text::lowercasedAscii(id), exactoSuffix);
    // The suffix is matched on the lowercased id but cut from the original, so the base keeps its
    // letter case.
    if (exacto) id.resize(id.size() - exactoSuffix.size());
    if (provider != UpstreamProvider::deepSeek) return std::nullopt;

    const std::string lower = text::lowercasedAscii(id);
    std::optional<UpstreamModel> record;
    if (lower == "deepseek-v4-flash" || lower == "deepseek-chat" || lower == "deepseek-reasoner") {
        record = deepSeekRecord(id, flashPrices);
    } else if (lower == "deepseek-v4-pro") {
        // The comparison is inclusive: at exactly the end instant the discounted prices still
        // apply.
        record = deepSeekRecord(id, now <= deepSeekProDiscountEnd() ? proDiscountedPrices : proPrices);
    }
    // The suffix comes back through exactoVariant in its canonical form, so "X:EXACTO" returns an
    // id ending in exactoSuffix.
    if (record && exacto) return record->exactoVariant();
    return record;
}

}  // namespace corvane
