#pragma once
// Lenient readers for loosely typed values in provider answers.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::AnthropicTranslator {

// Counts above this are treated as garbage.
inline constexpr std::int64_t maxReadableCount = 1'000'000'000'000;

// An integer as is, a fractional number truncated towards zero, or a string of decimal
// digits with an optional sign; absent for anything else and outside 0...10^12.
std::optional<std::int64_t> intValue(const boost::json::value* value);

// A string whose trimmed form is not empty, trimmed; absent otherwise.
std::optional<std::string> nonEmptyString(const boost::json::value* value);

}  // namespace corvane::AnthropicTranslator
