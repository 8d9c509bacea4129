#pragma once
// Reading the harness's snake_case records: one JSON object, its required and optional
// members with their types. Every failure is a WayloftDecodingError that names the key.
#include "harness/core/distribution/distribution_records.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wayloft::distribution {

// The written names of an enumeration, its first entry the fallback.
template <typename Value, std::size_t N>
using NameTable = std::array<std::pair<Value, std::string_view>, N>;

template <typename Value, std::size_t N>
std::string_view nameOf(const NameTable<Value, N>& names, Value value) {
    for (const auto& [candidate, name] : names)
        if (candidate == value) return name;
    return names.front().second;
}

// "missing", "managed", "external".
const NameTable<WayloftDistributionStatus::Ownership, 3>& ownershipNames();

// The text as one JSON object (depth limited); `what` names the record in failures.
boost::json::object parseObject(std::string_view text, std::string_view what);

class Reader {
public:
    Reader(const boost::json::object& object, std::string_view what) : object_(object), what_(what) {}

    const boost::json::value& required(std::string_view key) const;
    const boost::json::value* optional(std::string_view key) const { return object_.if_contains(key); }

    std::string text(std::string_view key) const { return textValue(key, required(key)); }
    std::optional<std::string> optionalText(std::string_view key) const;
    bool boolean(std::string_view key) const { return booleanValue(key, required(key)); }
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::int64_t integer(std::string_view key) const { return integerValue(key, required(key)); }
    // An object of names to integers.
    CapabilityMap integerMap(std::string_view key) const;

    std::string textValue(std::string_view key, const boost::json::value& value) const;
    bool booleanValue(std::string_view key, const boost::json::value& value) const;
    // Integral numbers within the signed 64-bit range, whichever way they were written.
    std::int64_t integerValue(std::string_view key, const boost::json::value& value) const;

    // One of the names in `names`, as its value.
    template <typename Value, std::size_t N>
    Value oneOf(std::string_view key, const NameTable<Value, N>& names) const {
        const std::string name = text(key);
        for (const auto& [value, candidate] : names)
            if (candidate == name) return value;
        fail(key, "is not a known value");
    }

    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

private:
    const boost::json::object& object_;
    std::string_view what_;
};

}  // namespace wayloft::distribution
