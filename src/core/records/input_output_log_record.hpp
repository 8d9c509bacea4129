#pragma once
// One logged exchange: who sent it, where it went, how it ended, until when it may be
// kept, and the bodies as far as the settings allow.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/format/dates.hpp"
#include "core/format/json.hpp"
#include "core/format/uuid.hpp"

namespace corvane {

struct InputOutputLogContent {
    enum class Encoding { utf8, base64 };

    Encoding encoding = Encoding::utf8;
    std::optional<std::string> text;    // present for utf8
    std::optional<std::string> base64;  // present for base64
    std::int64_t byteCount = 0;

    bool operator==(const InputOutputLogContent&) const = default;

    // Text when the bytes are valid UTF-8, Base64 otherwise; no body gives none.
    static std::optional<InputOutputLogContent> fromBody(const std::optional<std::string>& body);
    static InputOutputLogContent utf8(std::string text);

    boost::json::object toJson() const;
    // Throws json::DecodeError.
    static InputOutputLogContent fromJson(const boost::json::object& object);
};

struct InputOutputLogRecord {
    static constexpr std::int64_t currentSchemaVersion = 2;

    Uuid id;
    std::int64_t schemaVersion = currentSchemaVersion;
    dates::TimePoint timestamp{};
    std::string source;
    std::optional<std::string> sessionID;
    std::string path;
    std::string model;
    std::string provider;
    bool wasStreaming = false;
    std::optional<std::int64_t> statusCode;
    std::optional<dates::TimePoint> retentionExpiresAt;
    bool deleteOnQuit = false;
    std::optional<InputOutputLogContent> input;
    std::optional<InputOutputLogContent> output;
    std::optional<bool> outputTruncated;
    std::optional<std::string> streamOutcome;

    bool operator==(const InputOutputLogRecord&) const = default;

    // Absent members are left out; dates as ISO 8601 with whole seconds; id upper-case.
    boost::json::object toJson() const;
    // Throws json::DecodeError (missing or mistyped member, bad date, bad UUID).
    static InputOutputLogRecord fromJson(const boost::json::object& object);

    // Compact, slashes escaped: the plaintext of one sealed line.
    std::string encoded(const json::WriteOptions& options = {}) const;
    // Throws json::ParseError or json::DecodeError.
    static InputOutputLogRecord decode(std::string_view text);
};

}  // namespace corvane
