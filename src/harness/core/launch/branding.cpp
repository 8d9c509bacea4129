/*
 * Picks one of two fixed banners, the styled one adding ANSI bold to the wordmark and dim to the
 * last line; colour needs a terminal without NO_COLOR.
 */
#include "harness/core/launch/branding.hpp"

namespace wayloft {

std::string_view Branding::banner(bool colored) {
    static constexpr std::string_view plain = "\n  Wayl\u2735ft\n  Powered by Corvane\n  Run on Open Code\n";
    static constexpr std::string_view styled =
        "\n  \x1b[1mWayl\u2735ft\x1b[0m\n  Powered by Corvane\n  \x1b[2mRun on Open Code\x1b[0m\n";
    return colored ? styled : plain;
}

bool Branding::shouldColorize(bool isTTY, bool hasNoColor) { return isTTY && !hasNoColor; }

}  // namespace wayloft
