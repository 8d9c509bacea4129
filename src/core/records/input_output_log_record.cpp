/*
 * Converts log records and their body contents to and from JSON. toJson writes optional members
 * only when they are set. fromJson demands every required member, reads the optional ones, and
 * throws json::DecodeError on a wrong type, an unknown encoding, a bad date or a bad UUID. decode
 * parses text and requires a top-level object before handing it to fromJson. encoded serializes
 * through toJson, so both directions share one member layout.
 */
#include "core/records/input_output_log_record.hpp"

#include "core/format/base64.hpp"
#include "core/format/json_fields.hpp"
#include "core/format/text.hpp"

namespace corvane {

namespace {

// A missing or mistyped member fails inside requiredString; text that is not an ISO 8601 date gets
// its own error naming the member.
dates::TimePoint requiredDate(const boost::json::object& object, std::string_view key) {
    const auto text = json::requiredString(object, key);
    const auto date = dates::parseIso8601(text);
    if (!date) throw json::DecodeError("The member \"" + std::string(key) + "\" is not an ISO 8601 date.");
    return *date;
}

// An absent member gives none, but a present one that does not parse throws rather than being
// dropped silently.
std::optional<dates::TimePoint> optionalDate(const boost::json::object& object, std::string_view key) {
    const auto text = json::optionalString(object, key);
    if (!text) return std::nullopt;
    const auto date = dates::parseIso8601(*text);
    if (!date) throw json::DecodeError("The member \"" + std::string(key) + "\" is not an ISO 8601 date.");
    return date;
}

}  // namespace

// byteCount is the length of the raw body in both branches. Three bytes that are not valid UTF-8
// become four Base64 characters, yet byteCount stays 3.
std::optional<InputOutputLogContent> InputOutputLogContent::fromBody(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    InputOutputLogContent content;
    content.byteCount = static_cast<std::int64_t>(body->size());
    if (text::isValidUtf8(*body)) {
        content.encoding = Encoding::utf8;
        content.text = *body;
    } else {
        content.encoding = Encoding::base64;
        content.base64 = base64::encode(*body);
    }
    return content;
}

// The text is not checked for valid UTF-8, and encoding keeps its default utf8 value.
InputOutputLogContent InputOutputLogContent::utf8(std::string text) {
    InputOutputLogContent content;
    content.byteCount = static_cast<std::int64_t>(text.size());
    content.text = std::move(text);
    return content;
}

boost::json::object InputOutputLogContent::toJson() const {
    boost::json::object object;
    // text and base64 are each written whenever they are set, whatever the encoding says.
    object["encoding"] = encoding == Encoding::utf8 ? "utf8" : "base64";
    if (text) object["text"] = *text;
    if (base64) object["base64"] = *base64;
    object["byteCount"] = byteCount;
    return object;
}

InputOutputLogContent InputOutputLogContent::fromJson(const boost::json::object& object) {
    InputOutputLogContent content;
    const auto encodingText = json::requiredString(object, "encoding");
    if (encodingText == "utf8") content.encoding = Encoding::utf8;
    else if (encodingText == "base64") content.encoding = Encoding::base64;
    else throw json::DecodeError("The member \"encoding\" is not a known encoding.");
    // Neither member is checked against the encoding, so a utf8 content without text decodes
    // without error.
    content.text = json::optionalString(object, "text");
    content.base64 = json::optionalString(object, "base64");
    content.byteCount = json::requiredInt(object, "byteCount");
    return content;
}

boost::json::object InputOutputLogRecord::toJson() const {
    boost::json::object object;
    // The id is written upper-case here and read back through Uuid::parse on decode.
    object["id"] = id.upper();
    object["schemaVersion"] = schemaVersion;
    object["timestamp"] = dates::iso8601(timestamp);
    object["source"] = source;
    if (sessionID) object["sessionID"] = *sessionID;
    object["path"] = path;
    object["model"] = model;
    object["provider"] = provider;
    object["wasStreaming"] = wasStreaming;
    if (statusCode) object["statusCode"] = *statusCode;
    if (retentionExpiresAt) object["retentionExpiresAt"] = dates::iso8601(*retentionExpiresAt);
    object["deleteOnQuit"] = deleteOnQuit;
    if (input) object["input"] = input->toJson();
    if (output) object["output"] = output->toJson();
    if (outputTruncated) object["outputTruncated"] = *outputTruncated;
    if (streamOutcome) object["streamOutcome"] = *streamOutcome;
    return object;
}

InputOutputLogRecord InputOutputLogRecord::fromJson(const boost::json::object& object) {
    InputOutputLogRecord record;
    const auto idText = json::requiredString(object, "id");
    const auto id = Uuid::parse(idText);
    if (!id) throw json::DecodeError("The member \"id\" is not a UUID.");
    record.id = *id;
    // The stored version is taken as it is and not compared with currentSchemaVersion.
    record.schemaVersion = json::requiredInt(object, "schemaVersion");
    record.timestamp = requiredDate(object, "timestamp");
    record.source = json::requiredString(object, "source");
    record.sessionID = json::optionalString(object, "sessionID");
    record.path = json::requiredString(object, "path");
    record.model = json::requiredString(object, "model");
    record.provider = json::requiredString(object, "provider");
    record.wasStreaming = json::requiredBool(object, "wasStreaming");
    record.statusCode = json::optionalInt(object, "statusCode");
    record.retentionExpiresAt = optionalDate(object, "retentionExpiresAt");
    record.deleteOnQuit = json::requiredBool(object, "deleteOnQuit");
    if (const auto* input = json::optionalObject(object, "input")) record.input = InputOutputLogContent::fromJson(*input);
    if (const auto* output = json::optionalObject(object, "output"))
        record.output = InputOutputLogContent::fromJson(*output);
    record.outputTruncated = json::optionalBool(object, "outputTruncated");
    record.streamOutcome = json::optionalString(object, "streamOutcome");
    return record;
}

// The options go straight to json::write, so the caller controls the output format.
std::string InputOutputLogRecord::encoded(const json::WriteOptions& options) const {
    return json::write(toJson(), options);
}

InputOutputLogRecord InputOutputLogRecord::decode(std::string_view text) {
    const auto value = json::parse(text);
    // Text that parses but is not an object, such as an array, is rejected here; syntax errors are
    // thrown by json::parse.
    if (!value.is_object()) throw json::DecodeError("An input/output log record is not a JSON object.");
    return fromJson(value.get_object());
}

}  // namespace corvane
