/*
 * Formats 64-bit integers with thousands separators and reads strict signed decimal text back.
 * Both directions work on the unsigned magnitude, so the smallest int64 value survives without
 * overflow.
 */
#include "core/format/numbers.hpp"

#include <charconv>
#include <limits>

namespace corvane::numbers {

std::string grouped(std::int64_t value) {
    // Work on the unsigned magnitude so that the smallest value does not overflow.
    const bool negative = value < 0;
    // In unsigned arithmetic 0 - x wraps modulo 2^64, so INT64_MIN gives 9223372036854775808,
    // which negating an int64 could not hold.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string result;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // A comma goes before each digit that has a multiple of three digits after it. For
        // "131072" (size 6), index 3 leaves 3, giving "131,072"; index 0 is excluded, so there is
        // no leading comma.
        if (index > 0 && (digits.size() - index) % 3 == 0) result += ',';
        result += digits[index];
    }
    return negative ? "-" + result : result;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // from_chars reports result_out_of_range for magnitudes above 2^64 - 1, for example twenty
    // nines.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // A negative magnitude may reach one past the int64 maximum. "-9223372036854775808" maps
        // straight to the minimum, since negating that magnitude as an int64 would overflow.
        if (magnitude > largest + 1) return std::nullopt;
        return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace corvane::numbers
