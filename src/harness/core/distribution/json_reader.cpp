/*
 * Parses a record's JSON text into an object under a nesting limit, and implements the typed
 * accessors of `Reader`. Each accessor either returns the member converted to the asked type or
 * calls `fail`. `fail` throws a `WayloftDecodingError` that names the record and the key, so
 * callers see one error type for syntax, shape and type problems alike.
 */
#include "harness/core/distribution/json_reader.hpp"

#include <boost/json/parse.hpp>

#include <cmath>

namespace wayloft::distribution {
namespace {

// Passed to Boost.JSON as max_depth; deeper nesting makes parsing fail.
constexpr unsigned kMaxDepth = 32;

}  // namespace

// With what "distribution state", bad syntax gives "distribution state is not valid JSON". A
// top-level array gives "... is not a JSON object".
boost::json::object parseObject(std::string_view text, std::string_view what) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error, {}, options);
    if (error) throw WayloftDecodingError(std::string(what) + " is not valid JSON");
    if (!value.is_object()) throw WayloftDecodingError(std::string(what) + " is not a JSON object");
    return std::move(value.as_object());
}

const boost::json::value& Reader::required(std::string_view key) const {
    const auto* value = object_.if_contains(key);
    // `fail` never returns, so a null value is never dereferenced.
    if (!value) fail(key, "is missing");
    return *value;
}

std::optional<std::string> Reader::optionalText(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) return std::nullopt;
    return textValue(key, *value);
}

std::optional<bool> Reader::optionalBoolean(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) return std::nullopt;
    return booleanValue(key, *value);
}

// Every member must be an integer. A failure names the outer key, not the member.
CapabilityMap Reader::integerMap(std::string_view key) const {
    const auto& value = required(key);
    if (!value.is_object()) fail(key, "is not an object");
    CapabilityMap map;
    for (const auto& member : value.as_object()) map[std::string(member.key())] = integerValue(key, member.value());
    return map;
}

std::string Reader::textValue(std::string_view key, const boost::json::value& value) const {
    if (!value.is_string()) fail(key, "is not a string");
    return std::string(value.as_string());
}

bool Reader::booleanValue(std::string_view key, const boost::json::value& value) const {
    if (!value.is_bool()) fail(key, "is not a Boolean");
    return value.as_bool();
}

// A uint64 is accepted only up to INT64_MAX. A double must be integral and within ±9.2e18, just
// inside the int64 range, so the cast is defined. Thus 3.0 gives 3, while 3.5 and 1e19 fail.
std::int64_t Reader::integerValue(std::string_view key, const boost::json::value& value) const {
    if (value.is_int64()) return value.as_int64();
    if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.as_uint64());
    if (value.is_double()) {
        double number = value.as_double();
        if (std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
            return static_cast<std::int64_t>(number);
    }
    fail(key, "is not an integer");
}

// Example: what "payload manifest", key "schema_version" and problem "is missing" give: payload
// manifest: "schema_version" is missing.
void Reader::fail(std::string_view key, std::string_view problem) const {
    throw WayloftDecodingError(std::string(what_) + ": \"" + std::string(key) + "\" " + std::string(problem));
}

}  // namespace wayloft::distribution
