#pragma once
// A JSON value whose shape the harness does not own: the proxy program's output, state
// handed to printers, reports of other programs. Every number is a double.
#include "harness/core/json_writer.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wayloft {

// Text that is not JSON, nests deeper than kMaxDepth, or holds a number out of range.
class AnyJSONDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AnyJSON {
public:
    using Object = std::map<std::string, AnyJSON, std::less<>>;
    using Array = std::vector<AnyJSON>;
    enum class Kind { object, array, string, number, boolean, null };

    // Outside JSON nested deeper than this is a decoding error.
    static constexpr std::size_t kMaxDepth = 256;

    AnyJSON() = default;  // null
    static AnyJSON object(Object members);
    static AnyJSON array(Array elements);
    static AnyJSON string(std::string text);
    static AnyJSON number(double value);
    static AnyJSON boolean(bool value);
    static AnyJSON null() { return {}; }

    static AnyJSON decode(std::string_view text);
    static AnyJSON fromJSON(const boost::json::value& value);
    boost::json::value toJSON() const;
    std::string encoded(const JSONWriteOptions& options = {}) const;

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    const Object* objectValue() const { return std::get_if<Object>(&storage_); }
    const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
    const double* numberValue() const { return std::get_if<double>(&storage_); }
    const bool* boolValue() const { return std::get_if<bool>(&storage_); }
    bool isNull() const { return kind() == Kind::null; }

    // Follows object keys; arrays are never indexed. No keys: the value itself.
    const AnyJSON* value(std::initializer_list<std::string_view> keys) const;
    const AnyJSON* value(const std::vector<std::string>& keys) const;
    // True when the exact text is a string value anywhere inside (keys are not examined).
    bool contains(std::string_view text) const;
    // An integral number within the signed 64-bit range.
    std::optional<std::int64_t> integerValue() const;
    std::optional<std::string> stringValue() const;

    bool operator==(const AnyJSON& other) const;

private:
    std::variant<Object, Array, std::string, double, bool, std::monostate> storage_{std::monostate{}};
};

// Text as JSON, depth limited like AnyJSON, for what the harness keeps and writes back: a
// number the parser could only hold as NaN or infinity (1e999, 0e999) is read as null, since
// no writer can write it again.
boost::json::value parseKeptJSON(std::string_view text, boost::system::error_code& error);
// The text of a file the harness reads, as JSON (depth limited like AnyJSON). Text that is not
// JSON, an empty file included, is a WayloftError "Invalid JSON in <file>: <the parser's reason>";
// an out-of-range number is null, as above.
boost::json::value parseJSONFile(std::string_view text, const std::filesystem::path& file);
// The file read through the one reader (files::readFile, at most `limit` bytes), then parsed
// as above. Throws files::FileReadError or the WayloftError above.
boost::json::value readJSONFile(const std::filesystem::path& file, std::size_t limit);

}  // namespace wayloft
