/*
 * Derives a session cache key from a digest of provider, model, session and route, and can append
 * a bucket number taken from the key's last two hex characters.
 */
#include "core/caching/prompt_cache_session_key.hpp"

#include "core/format/digest.hpp"
#include "core/format/last_result.hpp"

#include <charconv>

namespace corvane::PromptCacheSessionKey {

namespace {
constexpr std::size_t keyLength = 24;
}

std::string make(std::string_view provider, std::string_view model, std::string_view sessionID,
                 std::string_view route) {
    std::string material = "corvane:";
    material.append(provider).append(":").append(model).append(":").append(sessionID).append(":").append(route);
    thread_local LastResult<std::string> last;
    return last.get(material, [&] { return sha256Hex(material).substr(0, keyLength); });
}

std::string bucketed(std::string_view provider, std::string_view model, std::string_view sessionID,
                     std::string_view route, std::int64_t bucketCount) {
    std::string key = make(provider, model, sessionID, route);
    // The last two hex characters give 0 to 255; for example a key ending "3f" is 63, and with
    // four buckets 63 % 4 + 1 gives the suffix "_4".
    std::string_view suffix = std::string_view(key).substr(key.size() - 2);
    unsigned value = 0;
    auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value, 16);
    // A failed parse counts as 0, which lands in bucket 1.
    if (error != std::errc() || end != suffix.data() + suffix.size()) value = 0;
    // Counts of 1, 0 or below all mean one bucket, so the suffix is always "_1".
    const std::int64_t buckets = bucketCount < 2 ? 1 : bucketCount;
    const std::int64_t bucket = static_cast<std::int64_t>(value) % buckets + 1;
    return key + "_" + std::to_string(bucket);
}

}  // namespace corvane::PromptCacheSessionKey
