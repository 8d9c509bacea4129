#pragma once
// Strict member readers for decoding stored records: a missing required member or
// a member of the wrong type is a DecodeError; a missing or null optional member
// is absent, but an optional member of the wrong type is still an error.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::json {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Integers accept a JSON integer within the signed 64-bit range, or a number with an
// integral value in that range (1.0); reals accept any JSON number.
std::string requiredString(const boost::json::object& object, std::string_view key);
std::int64_t requiredInt(const boost::json::object& object, std::string_view key);
double requiredReal(const boost::json::object& object, std::string_view key);
// An integer from 0 to 65535.
std::uint16_t requiredPort(const boost::json::object& object, std::string_view key);
bool requiredBool(const boost::json::object& object, std::string_view key);
const boost::json::object& requiredObject(const boost::json::object& object, std::string_view key);

std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const boost::json::object& object, std::string_view key);
std::optional<double> optionalReal(const boost::json::object& object, std::string_view key);
std::optional<bool> optionalBool(const boost::json::object& object, std::string_view key);
// Absent for a missing or null member; DecodeError for a non-object.
const boost::json::object* optionalObject(const boost::json::object& object, std::string_view key);
const boost::json::array* optionalArray(const boost::json::object& object, std::string_view key);

}  // namespace corvane::json
