#pragma once
// The harness's fixed versions, model name and capability minimums.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace wayloft {

struct Wayloft {
    Wayloft() = delete;

    static constexpr std::string_view version = "0.8.4";
    static constexpr std::string_view legacyUpdateBridgeVersion = "0.8.2";
    static constexpr std::string_view behaviorPackVersion = "9";
    static constexpr std::string_view openCodeVersion = "1.18.4";
    static constexpr std::string_view activeModel = "corvane-active";
    static constexpr int corvaneCapabilityVersion = 1;
    static constexpr std::int64_t defaultContextWindow = 200000;
    static constexpr std::int64_t defaultMaxOutputTokens = 8000;
    static constexpr int identitySchemaVersion = 1;
    static constexpr std::string_view productName = "Wayloft";
    static constexpr std::string_view engineIdentifier = "opencode";

    // The lowest capability levels a corvane program must report to count as compatible.
    static const std::map<std::string, int>& minimumCorvaneCapabilities();
};

}  // namespace wayloft
