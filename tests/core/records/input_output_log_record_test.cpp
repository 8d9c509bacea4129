/*
 * Checks the JSON form of logged request and response records. A body that is valid UTF-8 becomes
 * text, any other body becomes base64, and both keep a byte count. A minimal record encodes
 * exactly nine keys in a fixed order. Decoding round-trips full records but drops fractions of a
 * second. It accepts lower-case IDs, nulls and unknown keys, and throws `DecodeError` for missing
 * or mistyped members and `ParseError` for malformed JSON.
 */
#include "core/records/input_output_log_record.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"

namespace corvane {
namespace {

// Only the members that are always written are set; every optional field stays absent.
InputOutputLogRecord minimalRecord() {
    InputOutputLogRecord record;
    record.id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    record.timestamp = *dates::parseIso8601("2026-03-01T12:00:00Z");
    record.source = "cli";
    record.path = "/v1/messages";
    record.model = "glm-5";
    record.provider = "zai";
    return record;
}

TEST(InputOutputLogContentTest, BodiesBecomeTextOrBase64WithByteCounts) {
    EXPECT_FALSE(InputOutputLogContent::fromBody(std::nullopt));

    // 0xFF 0xFE is not valid UTF-8, so the body is stored as base64 "//4=" and the JSON has no
    // `text` member.
    const auto binary = *InputOutputLogContent::fromBody(std::string("\xFF\xFE", 2));
    EXPECT_EQ(binary.encoding, InputOutputLogContent::Encoding::base64);
    EXPECT_EQ(binary.base64, "//4=");
    EXPECT_FALSE(binary.text);
    EXPECT_EQ(binary.byteCount, 2);
    EXPECT_FALSE(binary.toJson().contains("text"));

    // The two bytes of é form valid UTF-8 and are kept as text. `byteCount` counts bytes, not
    // characters.
    const auto accented = *InputOutputLogContent::fromBody(std::string("\xC3\xA9"));
    EXPECT_EQ(accented.encoding, InputOutputLogContent::Encoding::utf8);
    EXPECT_EQ(accented.text, "\xC3\xA9");
    EXPECT_EQ(accented.byteCount, 2);

    // An empty body still produces content with empty text. Only a missing body gives no content
    // at all.
    const auto empty = *InputOutputLogContent::fromBody(std::string());
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.byteCount, 0);

    EXPECT_EQ(InputOutputLogContent::utf8("h\xC3\xA9").byteCount, 3);
}

TEST(InputOutputLogRecordTest, MinimalRecordHasExactlyTheNineRequiredKeys) {
    const auto object = minimalRecord().toJson();
    std::vector<std::string> keys;
    // Members are read in the object's stored order, so the expected list pins both the set of
    // keys and their order.
    for (const auto& member : object) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "schemaVersion", "timestamp", "source", "path", "model", "provider",
                                              "wasStreaming", "deleteOnQuit"}));
    EXPECT_EQ(minimalRecord().encoded(),
              R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","schemaVersion":2,"timestamp":"2026-03-01T12:00:00Z",)"
              R"("source":"cli","path":"\/v1\/messages","model":"glm-5","provider":"zai","wasStreaming":false,)"
              R"("deleteOnQuit":false})");
}

TEST(InputOutputLogRecordTest, FullRecordRoundTrips) {
    auto record = minimalRecord();
    record.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    record.wasStreaming = true;
    record.statusCode = 200;
    record.retentionExpiresAt = *dates::parseIso8601("2026-03-02T12:00:00Z");
    record.input = InputOutputLogContent::utf8("{\"a\":\"/\"}");
    // The NUL and 0xFF bytes force base64 for the output, so the round trip covers both encodings
    // at once.
    record.output = InputOutputLogContent::fromBody(std::string("\x00\xFF", 2));
    record.outputTruncated = true;
    record.streamOutcome = "interrupted";
    EXPECT_EQ(InputOutputLogRecord::decode(record.encoded()), record);
}

TEST(InputOutputLogRecordTest, FractionOfASecondIsNotKept) {
    auto record = minimalRecord();
    // The 250 ms vanish because the timestamp is written as ISO 8601 to the whole second. The
    // decoded record therefore differs from the original only in its time.
    record.timestamp += std::chrono::milliseconds(250);
    const auto back = InputOutputLogRecord::decode(record.encoded());
    EXPECT_NE(back, record);
    EXPECT_EQ(back.timestamp, minimalRecord().timestamp);
}

// An unknown `schemaVersion` is accepted as it stands, and null optionals decode as absent. An
// input with only an encoding and a byte count decodes with no text, and the unknown key "future"
// is dropped.
TEST(InputOutputLogRecordTest, DecodingAcceptsLowerCaseIdsNullsAndUnknownKeys) {
    const auto record = InputOutputLogRecord::decode(
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","schemaVersion":99,"timestamp":"2026-03-01T12:00:00Z",)"
        R"("source":"cli","sessionID":null,"path":"/v1/messages","model":"m","provider":"zai","wasStreaming":false,)"
        R"("deleteOnQuit":true,"statusCode":null,"input":{"encoding":"utf8","byteCount":3},"future":1})");
    EXPECT_EQ(record.id, minimalRecord().id);
    EXPECT_EQ(record.schemaVersion, 99);
    EXPECT_FALSE(record.sessionID);
    EXPECT_FALSE(record.statusCode);
    ASSERT_TRUE(record.input);
    EXPECT_FALSE(record.input->text);
    EXPECT_FALSE(record.toJson().contains("future"));
}

// A null replacement means the key is erased, which makes `deleteOnQuit` missing. The other
// changes give a member the wrong type, an unknown encoding, or a content object without
// `byteCount`.
TEST(InputOutputLogRecordTest, DecodingRefusesMissingOrMistypedMembers) {
    auto base = minimalRecord().toJson();
    const std::vector<std::pair<std::string, boost::json::value>> changes = {
        {"deleteOnQuit", nullptr},
        {"id", "not-a-uuid"},
        {"timestamp", "yesterday"},
        {"wasStreaming", "false"},
        {"statusCode", "200"},
        {"input", boost::json::object{{"encoding", "utf16"}, {"byteCount", 1}}},
        {"output", boost::json::object{{"encoding", "utf8"}}},
    };
    for (const auto& [key, value] : changes) {
        auto object = base;
        if (value.is_null()) object.erase(key);
        else object[key] = value;
        EXPECT_THROW(InputOutputLogRecord::fromJson(object), json::DecodeError) << key;
    }
    // Valid JSON that is not an object is a `DecodeError`; text that does not parse is a
    // `ParseError`.
    EXPECT_THROW(InputOutputLogRecord::decode("[1]"), json::DecodeError);
    EXPECT_THROW(InputOutputLogRecord::decode("{"), json::ParseError);
}

}  // namespace
}  // namespace corvane
