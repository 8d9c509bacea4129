#pragma once
// Readers of request and answer bodies shared by the engine's pure steps. A body
// nested deeper than the parser allows reads as no JSON at all.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

namespace corvane::jsonbody {

std::optional<boost::json::object> parseObject(std::string_view body);
// A JSON true, or a number equal to 1.
bool readsAsTrue(const boost::json::value& value);
// The body is an object whose "stream" member reads as true.
bool streamFlag(std::string_view body);
bool streamFlag(const boost::json::object& object);

}  // namespace corvane::jsonbody
