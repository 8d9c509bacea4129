#pragma once
// Stable per-session cache keys: the same provider, model, session and route always give the same key.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::PromptCacheSessionKey {

// 24 lower-case hexadecimal characters of SHA-256("corvane:<provider>:<model>:<session>:<route>").
std::string make(std::string_view provider, std::string_view model, std::string_view sessionID,
                 std::string_view route);

// make(...) + "_" + bucket, the bucket being 1...bucketCount (a count below 2 counts as 1).
std::string bucketed(std::string_view provider, std::string_view model, std::string_view sessionID,
                     std::string_view route, std::int64_t bucketCount);

}  // namespace corvane::PromptCacheSessionKey
