#pragma once
// Numbers written for people, and read back from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::numbers {

// Decimal with "," between groups of three digits from the right: 131072 -> "131,072", -1000 -> "-1,000".
std::string grouped(std::int64_t value);

// Strict decimal: an optional "+" or "-", then one or more ASCII digits and nothing else
// (no spaces). None when the text is anything else or the value leaves the 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace corvane::numbers
