#pragma once
// Numbers written for people.
#include <cstdint>
#include <string>

namespace corvane::numbers {

// Decimal with "," between groups of three digits from the right: 131072 -> "131,072", -1000 -> "-1,000".
std::string grouped(std::int64_t value);

}  // namespace corvane::numbers
