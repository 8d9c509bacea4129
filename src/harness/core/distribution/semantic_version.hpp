#pragma once
// Version texts of the harness's own releases: what is acceptable and how two compare.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wayloft {

class WayloftSemanticVersion {
public:
    // Nothing when the text is not acceptable; callers word their own failure.
    static std::optional<WayloftSemanticVersion> parse(std::string_view text);

    const std::string& rawValue() const { return rawValue_; }
    const std::array<std::int64_t, 3>& core() const { return core_; }
    bool hasPrerelease() const { return prerelease_.has_value(); }

    // Build metadata takes part in equality (through rawValue) but never in the order, so
    // 1.0.0+a and 1.0.0+b are neither less nor equal.
    friend bool operator==(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b);
    friend bool operator<(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b);
    friend bool operator<=(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b) { return !(b < a); }
    friend bool operator>(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b) { return b < a; }
    friend bool operator>=(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b) { return !(a < b); }

    // For tests: "n:<value>" or "t:<text>" per pre-release identifier.
    std::vector<std::string> describePrerelease() const;

private:
    struct Text {
        std::string written;
        std::string canonical;  // NFC, the form compared
    };
    using Identifier = std::variant<std::int64_t, Text>;

    std::string rawValue_;
    std::string canonicalRaw_;
    std::array<std::int64_t, 3> core_{};
    std::optional<std::vector<Identifier>> prerelease_;
};

namespace distribution {
// Unicode canonical composition (NFC); invalid UTF-8 is returned unchanged.
std::string canonicalComposition(std::string_view text);
}  // namespace distribution

}  // namespace wayloft
