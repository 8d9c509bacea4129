#pragma once
// The launch banner and when it is coloured.
#include <string_view>

namespace wayloft {

struct Branding {
    Branding() = delete;

    static constexpr std::string_view compass = "\u2735";
    static constexpr std::string_view wordmark = "Wayl\u2735ft";
    static constexpr std::string_view poweredBy = "Powered by Corvane";
    static constexpr std::string_view runOn = "Run on Open Code";

    // Both forms are kept whole, as they are shown.
    static std::string_view banner(bool colored);
    // Only on a terminal, and never when NO_COLOR is set at all (empty included).
    static bool shouldColorize(bool isTTY, bool hasNoColor);
};

}  // namespace wayloft
