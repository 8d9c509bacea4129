#pragma once
// Replaces system-prompt sections that are exactly the expected text by shorter ones.
#include "core/compaction/context_compaction_rules.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::ContextCompactionEngine {

struct Result {
    std::optional<std::string> body;      // absent when nothing matched
    std::vector<std::string> matchedRuleIDs;

    bool operator==(const Result&) const = default;
};

inline constexpr std::string_view volatileBillingPrefix = "x-anthropic-billing-header:";

Result compactBody(std::string_view body, const ContextCompactionRuleset& ruleset);

// A leading billing line (through its first line feed) is the preamble; the rest is the body.
std::pair<std::string, std::string> splitVolatilePreamble(std::string_view text);

std::string sha256Hex(std::string_view text);

}  // namespace corvane::ContextCompactionEngine
