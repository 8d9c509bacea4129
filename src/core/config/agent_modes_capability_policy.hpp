#pragma once
// Which agent modes an installed Xcode offers, and whether the Corvane Agent may be
// registered without the user's help. Pure functions over values.
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::AgentModesCapabilityPolicy {

struct Version {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // Split at "." (empty pieces kept); major must lead with a number, missing parts are 0.
    static std::optional<Version> parse(std::string_view text);
    auto operator<=>(const Version&) const = default;
};

inline constexpr Version minimumClaudeAgentVersion{26, 3, 0};
inline constexpr Version minimumCorvaneAgentXcodeVersion{27, 0, 0};
// The builds on which automatic registration is proven.
const std::set<std::string>& provenAutomaticRegistrationBuilds();

struct Xcode {
    std::string id;
    std::string versionString;
    std::optional<Version> version;
    // Trimmed; absent when blank.
    std::optional<std::string> build;

    Xcode(std::string id, std::string versionString, std::optional<std::string> build);
    bool operator==(const Xcode&) const = default;
};

struct HiddenReason {
    enum class Kind { xcodeVersionTooOld, xcodeNotFound };
    Kind kind = Kind::xcodeNotFound;
    // Only for xcodeVersionTooOld.
    std::optional<Version> detected;
    Version required = minimumCorvaneAgentXcodeVersion;
    bool operator==(const HiddenReason&) const = default;
};

struct ManualRegistrationReason {
    enum class Kind { buildNotProven, buildNotDetected };
    Kind kind = Kind::buildNotDetected;
    // The unproven build, for buildNotProven.
    std::optional<std::string> build;
    bool operator==(const ManualRegistrationReason&) const = default;
};

struct CorvaneAgentAvailability {
    enum class Case { hidden, manualRegistration, automaticRegistration };
    Case kind = Case::hidden;
    std::optional<HiddenReason> hiddenReason;              // hidden
    std::optional<Xcode> xcode;                            // manual and automatic registration
    std::optional<ManualRegistrationReason> manualReason;  // manual registration

    bool showsCorvaneAgentControls() const { return kind != Case::hidden; }
    bool allowsAutomaticRegistration() const { return kind == Case::automaticRegistration; }
    bool operator==(const CorvaneAgentAvailability&) const = default;
};

struct Evaluation {
    std::optional<Xcode> claudeAgentXcode;
    CorvaneAgentAvailability corvaneAgent;

    bool isClaudeAgentAvailable() const { return claudeAgentXcode.has_value(); }
    bool operator==(const Evaluation&) const = default;
};

// The leading integer of a version piece, as version parsing takes it.
std::optional<std::int64_t> leadingInteger(std::string_view piece);
// True when the build's NFC form is one of the set's (compared in NFC too).
bool isProvenBuild(std::string_view build, const std::set<std::string>& provenBuilds);
Evaluation evaluate(std::vector<Xcode> xcodes, const std::set<std::string>& provenBuilds);

}  // namespace corvane::AgentModesCapabilityPolicy
