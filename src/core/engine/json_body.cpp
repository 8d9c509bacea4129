/*
 * Reads JSON bodies as objects and tells whether their stream member asks for streaming.
 */
#include "core/engine/json_body.hpp"

#include "core/format/json.hpp"

namespace corvane::jsonbody {

std::optional<boost::json::object> parseObject(std::string_view body) { return json::tryParseObject(body); }

// Only true, integer 1 or 1.0 count; the string "true" does not.
bool readsAsTrue(const boost::json::value& value) {
    if (value.is_bool()) return value.as_bool();
    if (value.is_int64()) return value.as_int64() == 1;
    if (value.is_uint64()) return value.as_uint64() == 1;
    if (value.is_double()) return value.as_double() == 1.0;
    return false;
}

bool streamFlag(const boost::json::object& object) {
    auto* stream = object.if_contains("stream");
    return stream && readsAsTrue(*stream);
}

// When parseObject yields no object, the answer is false.
bool streamFlag(std::string_view body) {
    auto object = parseObject(body);
    return object && streamFlag(*object);
}

}  // namespace corvane::jsonbody
