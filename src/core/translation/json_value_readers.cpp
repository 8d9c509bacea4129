/*
 * Turns loosely typed JSON values into checked results. Counts become int64 values from 0 to
 * maxReadableCount, whether sent as signed or unsigned integers, doubles or digit strings. Strings
 * are kept only when they are not blank after trimming. Null pointers and every other type yield
 * nullopt.
 */
#include "core/translation/json_value_readers.hpp"

#include "core/format/text.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

namespace corvane::AnthropicTranslator {

namespace {

// Shared bound, so every source type lands in the same range; negatives are refused rather than
// clamped.
std::optional<std::int64_t> inRange(std::int64_t value) {
    if (value < 0 || value > maxReadableCount) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::int64_t> intValue(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return inRange(value->get_int64());
    if (value->is_uint64()) {
        const auto unsignedValue = value->get_uint64();
        // The comparison is made unsigned before the cast, since values above the int64 maximum
        // would otherwise turn negative.
        if (unsignedValue > static_cast<std::uint64_t>(maxReadableCount)) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value->is_double()) {
        // Truncation comes first: 3.9 gives 3, and -0.5 gives -0, which passes the sign check and
        // returns 0. NaN and infinities fail isfinite.
        const double truncated = std::trunc(value->get_double());
        if (!std::isfinite(truncated) || truncated < 0 || truncated > static_cast<double>(maxReadableCount))
            return std::nullopt;
        return static_cast<std::int64_t>(truncated);
    }
    if (value->is_string()) {
        std::string_view text = value->get_string();
        bool negative = false;
        // One leading sign is stripped. "-5" then reaches inRange as -5 and is refused, while "-0"
        // gives 0.
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (text.empty()) return std::nullopt;
        // The digit loop rejects a second sign such as "+-5", which from_chars alone would read as
        // a negative number.
        for (char c : text)
            if (c < '0' || c > '9') return std::nullopt;
        std::int64_t parsed = 0;
        auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // More than 19 digits overflow int64; from_chars reports out of range, giving nullopt.
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
        return inRange(negative ? -parsed : parsed);
    }
    return std::nullopt;
}

std::optional<std::string> nonEmptyString(const boost::json::value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string trimmed = text::trimmed(value->get_string());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace corvane::AnthropicTranslator
