/*
 * Decodes members of stored JSON records strictly. Each public reader first looks the member up
 * through present, which treats a null member the same as a missing one, and then converts it with
 * one of the as* helpers. Required readers send a missing member through need, which fails with
 * "is missing". Optional readers return nullopt or nullptr for a missing member, but a present
 * member of the wrong type still fails. Every failure is a DecodeError whose message names the
 * key.
 */
#include "core/format/json_fields.hpp"

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

namespace corvane::json {
namespace {

// Member present and not null, or nullptr.
const boost::json::value* present(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    // Null counts as absent, so {"port": null} is "missing" for requiredPort and nullopt for
    // optionalInt.
    if (!value || value->is_null()) return nullptr;
    return value;
}

[[noreturn]] void fail(std::string_view key, const char* what) {
    // The message embeds the key and the reason, for example: Member "port" is out of range.
    throw DecodeError("Member \"" + std::string(key) + "\" " + what + ".");
}

const boost::json::value& need(const boost::json::object& object, std::string_view key) {
    const auto* value = present(object, key);
    if (!value) fail(key, "is missing");
    return *value;
}

std::string asString(const boost::json::value& value, std::string_view key) {
    if (!value.is_string()) fail(key, "is not a text");
    return std::string(value.get_string());
}

std::int64_t asInt(const boost::json::value& value, std::string_view key) {
    // Integers are tried in order int64, uint64, then double. Any other kind, such as a string
    // "5", falls through to the "not an integer" failure.
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        // A uint64 above INT64_MAX, for example 9223372036854775808, cannot be returned as int64,
        // so it is refused instead of wrapping.
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(key, "is out of range");
        return static_cast<std::int64_t>(value.get_uint64());
    }
    // A double qualifies only if it is finite and integral and lies in [-2^63, 2^63). 3.0 gives 3;
    // 3.5 fails; 9223372036854775808.0 fails because the upper bound is exclusive; -2^63 passes
    // because it is exactly INT64_MIN.
    if (value.is_double()) {
        const double d = value.get_double();
        // 2^63 is the first double past the range.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    fail(key, "is not an integer");
}

// Any JSON number is accepted. A large uint64 such as 2^64-1 becomes the nearest double, so
// precision can be lost.
double asReal(const boost::json::value& value, std::string_view key) {
    if (value.is_double()) return value.get_double();
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    fail(key, "is not a number");
}

bool asBool(const boost::json::value& value, std::string_view key) {
    if (!value.is_bool()) fail(key, "is not a Boolean");
    return value.get_bool();
}

}  // namespace

std::string requiredString(const boost::json::object& o, std::string_view k) { return asString(need(o, k), k); }
std::int64_t requiredInt(const boost::json::object& o, std::string_view k) { return asInt(need(o, k), k); }
double requiredReal(const boost::json::object& o, std::string_view k) { return asReal(need(o, k), k); }
bool requiredBool(const boost::json::object& o, std::string_view k) { return asBool(need(o, k), k); }

std::uint16_t requiredPort(const boost::json::object& o, std::string_view k) {
    const std::int64_t port = requiredInt(o, k);
    // The value goes through requiredInt, so 8080.0 becomes 8080, while 70000 or -1 fail as out of
    // range.
    if (port < 0 || port > 65535) fail(k, "is out of range");
    return static_cast<std::uint16_t>(port);
}

const boost::json::object& requiredObject(const boost::json::object& o, std::string_view k) {
    const auto& value = need(o, k);
    if (!value.is_object()) fail(k, "is not an object");
    return value.get_object();
}

std::optional<std::string> optionalString(const boost::json::object& o, std::string_view k) {
    const auto* value = present(o, k);
    if (!value) return std::nullopt;
    return asString(*value, k);
}

std::optional<std::int64_t> optionalInt(const boost::json::object& o, std::string_view k) {
    const auto* value = present(o, k);
    if (!value) return std::nullopt;
    return asInt(*value, k);
}

std::optional<double> optionalReal(const boost::json::object& o, std::string_view k) {
    const auto* value = present(o, k);
    if (!value) return std::nullopt;
    return asReal(*value, k);
}

std::optional<bool> optionalBool(const boost::json::object& o, std::string_view k) {
    const auto* value = present(o, k);
    if (!value) return std::nullopt;
    return asBool(*value, k);
}

// The returned pointer refers into the caller's object and is valid only as long as that object
// lives unchanged.
const boost::json::object* optionalObject(const boost::json::object& o, std::string_view k) {
    const auto* value = present(o, k);
    if (!value) return nullptr;
    if (!value->is_object()) fail(k, "is not an object");
    return &value->get_object();
}

const boost::json::array* optionalArray(const boost::json::object& o, std::string_view k) {
    const auto* value = present(o, k);
    if (!value) return nullptr;
    if (!value->is_array()) fail(k, "is not an array");
    return &value->get_array();
}

}  // namespace corvane::json
