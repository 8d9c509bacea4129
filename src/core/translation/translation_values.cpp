/*
 * Reads loosely typed JSON members as optional values, treating wrong kinds and out-of-range
 * counts as absent. It also derives prompt-cache figures from the different usage shapes that
 * providers send. Every numeric path ends in the 0...maxTokenCount check, and cacheFigures builds
 * on intValue through member lookups.
 */
#include "core/translation/translation_values.hpp"

#include "core/format/text.hpp"
#include "core/format/uuid.hpp"

#include <cmath>

namespace corvane::AnthropicTranslator {

namespace {

std::optional<std::int64_t> inRange(std::int64_t n) {
    if (n < 0 || n > maxTokenCount) return std::nullopt;
    return n;
}

// The sign is optional. An empty string or a bare sign gives nothing, "-0" gives 0, and "-5" is
// parsed and then rejected by inRange.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t n = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Past the range anything is absent anyway; stop before overflow.
        if (n > maxTokenCount) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (negative) n = -n;
    return inRange(n);
}

}  // namespace

std::optional<std::int64_t> intValue(const boost::json::value* value) {
    if (!value) return std::nullopt;
    switch (value->kind()) {
    case boost::json::kind::int64: return inRange(value->get_int64());
    // Unsigned values are compared before the cast, so values above INT64_MAX cannot wrap to
    // negatives.
    case boost::json::kind::uint64: {
        const auto n = value->get_uint64();
        if (n > static_cast<std::uint64_t>(maxTokenCount)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    case boost::json::kind::double_: {
        // Truncation comes first, so 3.9 gives 3, and -0.5 becomes -0.0, which passes as 0 because
        // -0.0 < 0 is false.
        const double d = std::trunc(value->get_double());
        if (!std::isfinite(d) || d < 0 || d > static_cast<double>(maxTokenCount)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    case boost::json::kind::string: {
        const auto& s = value->get_string();
        return parseDecimal(std::string_view(s.data(), s.size()));
    }
    default: return std::nullopt;
    }
}

std::optional<std::string> nonEmptyString(const boost::json::value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& s = value->get_string();
    // Whitespace-only strings are trimmed to empty and count as absent.
    std::string trimmed = text::trimmed(std::string_view(s.data(), s.size()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    return object.if_contains(boost::json::string_view(key.data(), key.size()));
}

const boost::json::string* stringMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v ? v->if_string() : nullptr;
}

// All or nothing: one non-object element rejects the array, while an empty array is returned as
// valid.
const boost::json::array* objectArrayMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    const auto* array = v ? v->if_array() : nullptr;
    if (!array) return nullptr;
    for (const auto& element : *array)
        if (!element.is_object()) return nullptr;
    return array;
}

const boost::json::array* stringArrayMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    const auto* array = v ? v->if_array() : nullptr;
    if (!array) return nullptr;
    for (const auto& element : *array)
        if (!element.is_string()) return nullptr;
    return array;
}

// Hits come from prompt_cache_hit_tokens, then cached_tokens, then
// prompt_tokens_details.cached_tokens, and otherwise from cache_read_input_tokens. Misses come
// from prompt_cache_miss_tokens, then input_tokens plus writes, then prompt minus subtractable
// hits, clamped at 0. Examples: prompt 1000 with cached 300 gives hits 300 and misses 700;
// input_tokens 50 with cache_creation_input_tokens 200 gives misses 250; prompt 1000 with only
// cache_read_input_tokens 300 leaves misses absent.
CacheFigures cacheFigures(const boost::json::object& usage) {
    const auto* details = objectMember(usage, "prompt_tokens_details");
    const auto detailed = [&](std::string_view key) -> std::optional<std::int64_t> {
        return details ? intValue(member(*details, key)) : std::nullopt;
    };
    const auto read = [&](std::string_view key) { return intValue(member(usage, key)); };

    // Hit figure that may be subtracted from prompt tokens: read-cache counts of the
    // Anthropic kind never are.
    std::optional<std::int64_t> subtractableHits = read("prompt_cache_hit_tokens");
    if (!subtractableHits) subtractableHits = read("cached_tokens");
    if (!subtractableHits) subtractableHits = detailed("cached_tokens");

    CacheFigures figures;
    figures.hits = subtractableHits ? subtractableHits : read("cache_read_input_tokens");
    figures.writes = read("cache_creation_input_tokens");
    if (!figures.writes) figures.writes = detailed("cache_write_tokens");

    if (const auto misses = read("prompt_cache_miss_tokens")) {
        figures.misses = misses;
    } else if (const auto input = read("input_tokens")) {
        figures.misses = *input + figures.writes.value_or(0);
    } else if (const auto prompt = read("prompt_tokens"); prompt && subtractableHits) {
        figures.misses = std::max<std::int64_t>(0, *prompt - *subtractableHits);
    }
    return figures;
}

std::string freshToolCallID() { return Uuid::random().upper(); }

std::string freshMessageID() { return "msg_" + Uuid::random().lower().substr(0, 24); }

}  // namespace corvane::AnthropicTranslator
