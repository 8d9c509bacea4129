#pragma once
// The harness's one JSON writer. Records turn themselves into a boost::json::value; this
// writes it in the form a caller asks for.
#include "harness/core/date.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace wayloft {

struct JSONWriteOptions {
    // Two blanks per level, one member per line, "key" : value.
    bool pretty = false;
    // Keys in byte order; otherwise as the object was built.
    bool sortedKeys = false;
    // "/" written as "\/".
    bool escapeSlashes = false;
};

// The form every command prints: pretty, sorted, "\/".
inline constexpr JSONWriteOptions kPrintedJSON{.pretty = true, .sortedKeys = true, .escapeSlashes = true};

// Doubles with an integral value below 2^53 print as integers, other doubles in their
// shortest round-trip form; NaN and infinity are refused with std::domain_error. Strings
// that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string writeJSON(const boost::json::value& value, const JSONWriteOptions& options = {});

// The bytes writeJSON writes for a string's text, the quotes left out.
std::size_t writtenLength(std::string_view text, const JSONWriteOptions& options = {});

// Printed records show dates as seconds since 2001-01-01; files keep ISO 8601 text, so a
// record's encoder takes the style its caller needs.
enum class DateStyle { referenceSeconds, iso8601 };
boost::json::value encodeDate(Date date, DateStyle style);

}  // namespace wayloft
