#pragma once
// JSON text in and out. Every JSON document in Corvane is a boost::json::value;
// this is the one writer (its options cover every format we emit) and the one
// depth-limited parser.
#include <boost/json/value.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::json {

struct WriteOptions {
    bool pretty = false;          // two-space indent, "key" : value
    bool sortedKeys = false;      // sort object members by key (byte order) at every depth
    bool escapeSlashes = true;    // write "/" as "\/"
    // A double with an integral value (1.0) prints as "1"; off prints "1.0".
    bool integralDoublesWithoutFraction = true;
};

// The compact, sorted, unescaped form of machine-readable output.
inline constexpr WriteOptions machineReadable{false, true, false, true};

class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;  // "JSON cannot represent NaN or infinity."
};

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws WriteError for NaN or infinity anywhere in the value.
std::string write(const boost::json::value& value, const WriteOptions& options = {});

// Deeper input is refused (ParseError), never a crash.
inline constexpr std::size_t maxParseDepth = 512;

struct ParseOptions {
    std::size_t maxDepth = maxParseDepth;
    // An escaped surrogate without its pair ("\ud800", what JavaScript writes for text cut inside
    // an emoji) reads as U+FFFD instead of failing. Off by default: strict RFC 8259.
    bool replaceLoneSurrogates = false;
};

// Throws ParseError on invalid text, trailing garbage or excessive depth.
boost::json::value parse(std::string_view text, std::size_t maxDepth = maxParseDepth);
boost::json::value parse(std::string_view text, const ParseOptions& options);
// The same, with the document's values in the given memory resource.
boost::json::value parse(std::string_view text, std::size_t maxDepth, boost::json::storage_ptr storage);

// Tests count what the parser reads (one parse per body): the observer sees every text handed
// to parse(). None is set outside tests.
using ParseObserver = void (*)(std::string_view text);
void setParseObserver(ParseObserver observer);
std::optional<boost::json::value> tryParse(std::string_view text, std::size_t maxDepth = maxParseDepth);
std::optional<boost::json::value> tryParse(std::string_view text, const ParseOptions& options);
std::optional<boost::json::object> tryParseObject(std::string_view text, std::size_t maxDepth = maxParseDepth);

// Small typed readers for documents of unknown shape: absent or wrong type gives nullopt.
std::optional<std::string> stringMember(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> intMember(const boost::json::object& object, std::string_view key);
std::optional<double> numberMember(const boost::json::object& object, std::string_view key);
std::optional<bool> boolMember(const boost::json::object& object, std::string_view key);
const boost::json::object* objectMember(const boost::json::object& object, std::string_view key);
const boost::json::array* arrayMember(const boost::json::object& object, std::string_view key);

}  // namespace corvane::json
