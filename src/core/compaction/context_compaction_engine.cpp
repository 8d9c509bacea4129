/*
 * Replaces recognised sections of a system-prompt body with shorter text. compactBody checks the
 * ruleset's preconditions, finds each rule's anchor in turn, cuts the body into sections between
 * the anchors and compares each section's digest with the rule's digest.
 */
#include "core/compaction/context_compaction_engine.hpp"

#include "core/format/digest.hpp"

namespace corvane::ContextCompactionEngine {

namespace {

struct FoundAnchor {
    const ContextCompactionRule* rule;
    std::size_t position;
};

std::string withLineFeedsOnly(std::string_view section) {
    std::string normalised;
    normalised.reserve(section.size());
    for (std::size_t index = 0; index < section.size(); ++index) {
        // Only a CR directly before an LF is dropped; a lone CR stays and so changes the digest.
        if (section[index] == '\r' && index + 1 < section.size() && section[index + 1] == '\n') continue;
        normalised.push_back(section[index]);
    }
    return normalised;
}

}  // namespace

std::string sha256Hex(std::string_view text) { return corvane::sha256Hex(text); }

std::pair<std::string, std::string> splitVolatilePreamble(std::string_view text) {
    if (text.substr(0, volatileBillingPrefix.size()) != volatileBillingPrefix) return {std::string(), std::string(text)};
    const auto lineEnd = text.find('\n');
    // A billing line with no line feed is all preamble and leaves an empty body.
    if (lineEnd == std::string_view::npos) return {std::string(text), std::string()};
    return {std::string(text.substr(0, lineEnd + 1)), std::string(text.substr(lineEnd + 1))};
}

Result compactBody(std::string_view body, const ContextCompactionRuleset& ruleset) {
    // Any failed precondition returns an empty Result: no body and no matched rules.
    if (ruleset.rules.empty() || ruleset.wallSentinels.empty()) return {};
    if (static_cast<std::int64_t>(body.size()) < ruleset.minimumSystemLength) return {};
    for (const auto& sentinel : ruleset.wallSentinels) {
        if (body.find(sentinel) == std::string_view::npos) return {};
    }

    std::vector<FoundAnchor> found;
    std::size_t cursor = 0;
    for (const auto& rule : ruleset.rules) {
        // Each search starts after the previous anchor found, so sections come in rule order. A
        // missing anchor is skipped without moving the cursor.
        const auto position = body.find(rule.startAnchor, cursor);
        if (position == std::string_view::npos) continue;
        found.push_back({&rule, position});
        cursor = position + rule.startAnchor.size();
    }
    if (found.empty()) return {};

    Result result;
    std::string output(body.substr(0, found.front().position));
    for (std::size_t index = 0; index < found.size(); ++index) {
        const auto begin = found[index].position;
        // A section runs to the next found anchor or to the end of the body; for example, anchors
        // at 100 and 500 in an 800-byte body give sections 100..500 and 500..800, and bytes 0..100
        // are kept as they are.
        const auto end = index + 1 < found.size() ? found[index + 1].position : body.size();
        const auto section = body.substr(begin, end - begin);
        const auto& rule = *found[index].rule;
        if (sha256Hex(withLineFeedsOnly(section)) == rule.sectionSHA256) {
            output += rule.condensedReplacement;
            result.matchedRuleIDs.push_back(rule.id);
        } else {
            output += section;
        }
    }
    if (result.matchedRuleIDs.empty()) return {};
    result.body = std::move(output);
    return result;
}

}  // namespace corvane::ContextCompactionEngine
