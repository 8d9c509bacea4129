/*
 * Converts context profiles to and from their raw names "lean" and "full"; contextProfile gives
 * nothing for unknown text, while parseContextProfile treats absent text as lean and throws an
 * error naming the --profile option.
 */
#include "harness/core/context_profile.hpp"

#include "harness/core/error.hpp"

namespace wayloft {

std::string_view rawValue(WayloftContextProfile profile) {
    // Any value other than full gives "lean".
    return profile == WayloftContextProfile::full ? "full" : "lean";
}

std::optional<WayloftContextProfile> contextProfile(std::string_view raw) {
    // Matching is exact and case-sensitive, so "Full" is unknown.
    for (auto profile : kAllContextProfiles)
        if (rawValue(profile) == raw) return profile;
    return std::nullopt;
}

WayloftContextProfile parseContextProfile(std::optional<std::string_view> text) {
    if (!text) return WayloftContextProfile::lean;
    if (auto profile = contextProfile(*text)) return *profile;
    throw WayloftError::commandFailed("Unknown context profile. Use --profile lean or --profile full.");
}

}  // namespace wayloft
