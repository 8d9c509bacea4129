#pragma once
// The context profile of an engine launch: lean (the default) or full.
#include <array>
#include <optional>
#include <string_view>

namespace wayloft {

enum class WayloftContextProfile { lean, full };

inline constexpr std::array<WayloftContextProfile, 2> kAllContextProfiles{WayloftContextProfile::lean,
                                                                          WayloftContextProfile::full};

std::string_view rawValue(WayloftContextProfile profile);
// The non-raising form: "lean" or "full", else nothing.
std::optional<WayloftContextProfile> contextProfile(std::string_view raw);
// No text gives lean; any text but the two raw values fails with
// "Unknown context profile. Use --profile lean or --profile full.".
WayloftContextProfile parseContextProfile(std::optional<std::string_view> text);

}  // namespace wayloft
