#include "core/format/numbers.hpp"

namespace corvane::numbers {

std::string grouped(std::int64_t value) {
    // Work on the unsigned magnitude so that the smallest value does not overflow.
    const bool negative = value < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string result;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        if (index > 0 && (digits.size() - index) % 3 == 0) result += ',';
        result += digits[index];
    }
    return negative ? "-" + result : result;
}

}  // namespace corvane::numbers
