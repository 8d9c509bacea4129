#pragma once
// Readers for loosely typed JSON from clients and providers. A member of the wrong
// JSON type counts as absent; nothing here throws.
#include "core/format/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::AnthropicTranslator {

// Token counts above this are treated as garbage.
inline constexpr std::int64_t maxTokenCount = 1'000'000'000'000;

// An integer, a number truncated towards zero, or a plain decimal string; only 0...10^12.
std::optional<std::int64_t> intValue(const boost::json::value* value);
// A string that is not blank, trimmed.
std::optional<std::string> nonEmptyString(const boost::json::value* value);

const boost::json::value* member(const boost::json::object& object, std::string_view key);
using json::objectMember;
const boost::json::string* stringMember(const boost::json::object& object, std::string_view key);
// An array counts only when every element is an object (or, below, a string).
const boost::json::array* objectArrayMember(const boost::json::object& object, std::string_view key);
const boost::json::array* stringArrayMember(const boost::json::object& object, std::string_view key);

// Prompt-cache figures of one usage object, by the rules every usage reader shares.
struct CacheFigures {
    std::optional<std::int64_t> hits;
    std::optional<std::int64_t> misses;
    std::optional<std::int64_t> writes;
};
CacheFigures cacheFigures(const boost::json::object& usage);

// A fresh random UUID in upper-case canonical text.
std::string freshToolCallID();
// "msg_" and the first 24 characters of a fresh lower-case UUID.
std::string freshMessageID();

}  // namespace corvane::AnthropicTranslator
