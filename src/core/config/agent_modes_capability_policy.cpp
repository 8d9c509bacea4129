/*
 * Parses Xcode version strings, ranks installed Xcodes newest first and decides whether the Claude
 * agent is available and whether the Corvane Agent is hidden, needs manual registration or may be
 * registered automatically. The Xcode constructor parses the version and trims the build once, so
 * evaluate only sorts and compares these values. Builds are matched in NFC against the proven set.
 */
#include "core/config/agent_modes_capability_policy.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "core/format/text.hpp"

namespace corvane::AgentModesCapabilityPolicy {
namespace {

// Splits at every dot and keeps empty pieces, so the result always has at least one element: ""
// gives [""] and "27." gives ["27", ""].
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            result.push_back(text.substr(start));
            return result;
        }
        result.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Newest parsed version first, unparsed last, then ids by code point in NFC.
bool sortsBefore(const Xcode& a, const Xcode& b) {
    // An Xcode with a parsed version sorts before one without; two unparsed ones fall through to
    // the id comparison.
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    if (a.version && *a.version != *b.version) return *a.version > *b.version;
    // UTF-8 byte order is code-point order.
    return text::nfc(a.id) < text::nfc(b.id);
}

}  // namespace

const std::set<std::string>& provenAutomaticRegistrationBuilds() {
    static const std::set<std::string> builds{"27A5194q"};
    return builds;
}

std::optional<std::int64_t> leadingInteger(std::string_view piece) {
    // The run of numeric code points of any script; only plain ASCII digits convert.
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(piece.size());
    bool asciiOnly = true;
    while (offset < length) {
        std::int32_t next = offset;
        UChar32 c = 0;
        U8_NEXT(piece.data(), next, length, c);
        // Stops at invalid UTF-8 (c < 0) or at the first code point without a numeric type, so
        // "12b3" yields the run "12".
        if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
        if (c < '0' || c > '9') asciiOnly = false;
        offset = next;
    }
    // An empty run, or one holding a digit of another script, gives none rather than its ASCII
    // prefix.
    if (offset == 0 || !asciiOnly) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + offset, value);
    // from_chars fails on a value beyond int64, which also gives none.
    if (error != std::errc() || end != piece.data() + offset) return std::nullopt;
    return value;
}

std::optional<Version> Version::parse(std::string_view text) {
    const auto parts = pieces(text);
    // parts always has an element, so parts[0] is valid; a major that does not lead with a number
    // rejects the whole string.
    const auto major = leadingInteger(parts[0]);
    if (!major) return std::nullopt;
    auto part = [&](std::size_t index) -> std::int64_t {
        if (index >= parts.size()) return 0;
        // Missing or non-numeric minor and patch count as 0: "26..4" gives 26.0.4 and "27.0b1"
        // gives 27.0.0.
        return leadingInteger(parts[index]).value_or(0);
    };
    return Version{*major, part(1), part(2)};
}

Xcode::Xcode(std::string id, std::string versionString, std::optional<std::string> build)
    : id(std::move(id)), versionString(std::move(versionString)), version(Version::parse(this->versionString)) {
    if (build) {
        auto trimmed = text::trimmed(*build);
        // A build that trims to empty stays absent.
        if (!trimmed.empty()) this->build = std::move(trimmed);
    }
}

bool isProvenBuild(std::string_view build, const std::set<std::string>& provenBuilds) {
    const auto normalized = text::nfc(build);
    return std::any_of(provenBuilds.begin(), provenBuilds.end(),
                       [&](const std::string& proven) { return text::nfc(proven) == normalized; });
}

Evaluation evaluate(std::vector<Xcode> xcodes, const std::set<std::string>& provenBuilds) {
    // The stable sort keeps input order among Xcodes with equal version and equal NFC id.
    std::stable_sort(xcodes.begin(), xcodes.end(), sortsBefore);
    Evaluation evaluation;
    for (const auto& xcode : xcodes) {
        // The Claude agent goes to the newest Xcode at 26.3.0 or later.
        if (xcode.version && *xcode.version >= minimumClaudeAgentVersion) {
            evaluation.claudeAgentXcode = xcode;
            break;
        }
    }
    std::vector<const Xcode*> candidates;
    for (const auto& xcode : xcodes) {
        // Candidates keep the newest-first order and point into xcodes, which is not changed after
        // sorting.
        if (xcode.version && *xcode.version >= minimumCorvaneAgentXcodeVersion) candidates.push_back(&xcode);
    }
    auto& agent = evaluation.corvaneAgent;
    if (candidates.empty()) {
        agent.kind = CorvaneAgentAvailability::Case::hidden;
        if (xcodes.empty()) agent.hiddenReason = HiddenReason{HiddenReason::Kind::xcodeNotFound, std::nullopt};
        else agent.hiddenReason = HiddenReason{HiddenReason::Kind::xcodeVersionTooOld, xcodes.front().version};
        return evaluation;
    }
    for (const Xcode* candidate : candidates) {
        // The newest candidate with a proven build wins even when a newer candidate is unproven:
        // 27.1 unproven and 27.0 proven give automatic registration on 27.0.
        if (candidate->build && isProvenBuild(*candidate->build, provenBuilds)) {
            agent.kind = CorvaneAgentAvailability::Case::automaticRegistration;
            agent.xcode = *candidate;
            return evaluation;
        }
    }
    // With no proven candidate, manual registration names the newest candidate and why its build
    // did not qualify.
    const Xcode& first = *candidates.front();
    agent.kind = CorvaneAgentAvailability::Case::manualRegistration;
    agent.xcode = first;
    agent.manualReason = first.build
                             ? ManualRegistrationReason{ManualRegistrationReason::Kind::buildNotProven, first.build}
                             : ManualRegistrationReason{ManualRegistrationReason::Kind::buildNotDetected, std::nullopt};
    return evaluation;
}

}  // namespace corvane::AgentModesCapabilityPolicy
