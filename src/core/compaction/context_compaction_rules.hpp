#pragma once
// Which system-prompt sections compaction recognises and what replaces them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ContextCompactionRule {
    std::string id;                    // short name, reported in notes
    std::string startAnchor;           // the text that opens the section
    std::string sectionSHA256;         // lower-case hex digest of the section, line ends normalised to "\n"
    std::string condensedReplacement;  // what replaces a matching section

    bool operator==(const ContextCompactionRule&) const = default;
};

struct ContextCompactionRuleset {
    std::int64_t version = 0;
    std::vector<std::string> wallSentinels;  // all must occur in the prompt
    std::int64_t minimumSystemLength = 0;    // UTF-8 bytes
    std::vector<ContextCompactionRule> rules;  // anchors are looked for in this order

    bool providesMVPFunctionality() const { return !wallSentinels.empty() && !rules.empty(); }

    bool operator==(const ContextCompactionRuleset&) const = default;
};

namespace ContextCompactionRules {

// Digest of boundary rules: their sections never match, they only end the section before them.
inline constexpr std::string_view neverMatches = "0000000000000000000000000000000000000000000000000000000000000000";

// The built-in ruleset. It ships without sentinels and rules: the texts it would hold belong to
// one agent's system prompt, which this build does not carry, so it never compacts anything.
const ContextCompactionRuleset& ruleset();

}  // namespace ContextCompactionRules

namespace ContextCompactionFeatureGate {
// Whether the built-in ruleset can compact anything at all.
bool isAvailable();
}  // namespace ContextCompactionFeatureGate

}  // namespace corvane
