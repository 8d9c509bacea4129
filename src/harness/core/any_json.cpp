/*
 * AnyJSON is a variant value (object, array, string, double, bool or null) converted to and from
 * boost::json. Text is parsed with a depth limit of kMaxDepth. decode rejects non-finite numbers,
 * while parseKeptJSON, which parseJSONFile and readJSONFile use, turns them into null instead.
 * Values can be reached through a path of object keys, and contains searches for a string at any
 * depth. Every number is held as a double, so integers beyond 2^53 lose precision on the way in.
 */
#include "harness/core/any_json.hpp"

#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"

#include <boost/json/parse.hpp>

#include <cmath>

namespace wayloft {

// Each factory default-constructs a value and then sets storage_ to the one alternative it names.
AnyJSON AnyJSON::object(Object members) {
    AnyJSON v;
    v.storage_ = std::move(members);
    return v;
}
AnyJSON AnyJSON::array(Array elements) {
    AnyJSON v;
    v.storage_ = std::move(elements);
    return v;
}
AnyJSON AnyJSON::string(std::string text) {
    AnyJSON v;
    v.storage_ = std::move(text);
    return v;
}
AnyJSON AnyJSON::number(double value) {
    AnyJSON v;
    v.storage_ = value;
    return v;
}
AnyJSON AnyJSON::boolean(bool value) {
    AnyJSON v;
    v.storage_ = value;
    return v;
}

namespace {

// Input nested deeper than kMaxDepth sets error instead of producing a value, which keeps the
// recursive walks over parsed values within that depth.
boost::json::value parseLimited(std::string_view text, boost::system::error_code& error) {
    boost::json::parse_options options;
    options.max_depth = AnyJSON::kMaxDepth;
    return boost::json::parse(text, error, {}, options);
}

// Infinities and NaN are replaced with null in place, at any depth. For example, [1, inf] becomes
// [1, null], while finite numbers and all other kinds are left as they are.
void nullOutOfRange(boost::json::value& value) {
    if (value.is_double() && !std::isfinite(value.get_double())) value = nullptr;
    else if (value.is_array())
        for (auto& element : value.get_array()) nullOutOfRange(element);
    else if (value.is_object())
        for (auto& member : value.get_object()) nullOutOfRange(member.value());
}

}  // namespace

boost::json::value parseKeptJSON(std::string_view text, boost::system::error_code& error) {
    boost::json::value parsed = parseLimited(text, error);
    // Non-finite numbers are cleaned only after a successful parse, and on failure the parsed
    // value is returned untouched with error set.
    if (!error) nullOutOfRange(parsed);
    return parsed;
}

AnyJSON AnyJSON::decode(std::string_view text) {
    boost::system::error_code error;
    boost::json::value parsed = parseLimited(text, error);
    // A parse failure throws here, and a non-finite number throws later, inside fromJSON.
    if (error) throw AnyJSONDecodingError("The data is not valid JSON: " + error.message());
    return fromJSON(parsed);
}

boost::json::value parseJSONFile(std::string_view text, const std::filesystem::path& file) {
    boost::system::error_code error;
    boost::json::value parsed = parseKeptJSON(text, error);
    // The code's message, never its text: that one carries the parser's source location.
    if (error) throw WayloftError::malformedJSON(file.string(), error.message());
    return parsed;
}

boost::json::value readJSONFile(const std::filesystem::path& file, std::size_t limit) {
    return parseJSONFile(files::readFile(file, limit), file);
}

AnyJSON AnyJSON::fromJSON(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return null();
        case boost::json::kind::bool_: return boolean(value.get_bool());
        // Both integer kinds become doubles. For example, 9007199254740993 is stored as
        // 9007199254740992.
        case boost::json::kind::int64: return number(static_cast<double>(value.get_int64()));
        case boost::json::kind::uint64: return number(static_cast<double>(value.get_uint64()));
        case boost::json::kind::double_: {
            double d = value.get_double();
            if (!std::isfinite(d)) throw AnyJSONDecodingError("The data holds a number out of range");
            return number(d);
        }
        case boost::json::kind::string: return string(std::string(value.get_string()));
        case boost::json::kind::array: {
            Array elements;
            elements.reserve(value.get_array().size());
            for (const auto& element : value.get_array()) elements.push_back(fromJSON(element));
            return array(std::move(elements));
        }
        case boost::json::kind::object: {
            Object members;
            // insert_or_assign means a key met twice keeps the later value.
            for (const auto& member : value.get_object())
                members.insert_or_assign(std::string(member.key()), fromJSON(member.value()));
            return object(std::move(members));
        }
    }
    return null();
}

boost::json::value AnyJSON::toJSON() const {
    switch (kind()) {
        case Kind::object: {
            boost::json::object o;
            // Members are written in the Object's own iteration order, and each one is converted
            // recursively.
            for (const auto& [key, member] : std::get<Object>(storage_)) o.emplace(key, member.toJSON());
            return o;
        }
        case Kind::array: {
            boost::json::array a;
            for (const auto& element : std::get<Array>(storage_)) a.push_back(element.toJSON());
            return a;
        }
        case Kind::string: return boost::json::value(std::get<std::string>(storage_));
        // Every number goes out as a boost::json double, including ones that came in as integers.
        case Kind::number: return boost::json::value(std::get<double>(storage_));
        case Kind::boolean: return boost::json::value(std::get<bool>(storage_));
        case Kind::null: return nullptr;
    }
    return nullptr;
}

std::string AnyJSON::encoded(const JSONWriteOptions& options) const { return writeJSON(toJSON(), options); }

namespace {

// follow walks one key per level and returns null as soon as a level is not an object or lacks the
// key. An empty key list returns start itself.
template <class Keys>
const AnyJSON* follow(const AnyJSON& start, const Keys& keys) {
    const AnyJSON* current = &start;
    for (const auto& key : keys) {
        const AnyJSON::Object* members = current->objectValue();
        if (!members) return nullptr;
        auto found = members->find(std::string_view(key));
        if (found == members->end()) return nullptr;
        current = &found->second;
    }
    return current;
}

}  // namespace

const AnyJSON* AnyJSON::value(std::initializer_list<std::string_view> keys) const { return follow(*this, keys); }

const AnyJSON* AnyJSON::value(const std::vector<std::string>& keys) const { return follow(*this, keys); }

// Returns true when any string value, at any depth inside arrays or object members, equals text
// exactly. Object keys are not searched, and numbers never match.
bool AnyJSON::contains(std::string_view text) const {
    switch (kind()) {
        case Kind::string: return std::get<std::string>(storage_) == text;
        case Kind::array:
            for (const auto& element : std::get<Array>(storage_))
                if (element.contains(text)) return true;
            return false;
        case Kind::object:
            for (const auto& [key, member] : std::get<Object>(storage_))
                if (member.contains(text)) return true;
            return false;
        default: return false;
    }
}

std::optional<std::int64_t> AnyJSON::integerValue() const {
    const double* d = numberValue();
    // Fractions are rejected here, as is NaN, since round(NaN) never equals NaN. For example, 3.0
    // gives 3 and 2.5 gives nothing. Infinity passes this test but fails the range check below.
    if (!d || std::round(*d) != *d) return std::nullopt;
    // 2^63 itself is out of range; -2^63 is in.
    if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::optional<std::string> AnyJSON::stringValue() const {
    // Only a value of the string kind yields text, and numbers and booleans are not converted.
    if (const auto* text = std::get_if<std::string>(&storage_)) return *text;
    return std::nullopt;
}

bool AnyJSON::operator==(const AnyJSON& other) const {
    // Kinds must match first, so the number 1 and the string "1" are unequal, and numbers then
    // compare as doubles.
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::object: return std::get<Object>(storage_) == std::get<Object>(other.storage_);
        case Kind::array: return std::get<Array>(storage_) == std::get<Array>(other.storage_);
        case Kind::string: return std::get<std::string>(storage_) == std::get<std::string>(other.storage_);
        case Kind::number: return std::get<double>(storage_) == std::get<double>(other.storage_);
        case Kind::boolean: return std::get<bool>(storage_) == std::get<bool>(other.storage_);
        case Kind::null: return true;
    }
    return false;
}

}  // namespace wayloft
