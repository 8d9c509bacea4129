// Reading JSON-RPC lines and writing answers.
#include "cli/mcp/json_rpc.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

// Builds depth nested empty arrays, so nested(2) is "[[]]". The cases pass maxJsonDepth plus or
// minus one to land one level past the depth limit, or under it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each line must read as a ProtocolError, and the id column is the id as the answer would write
// it. Where the line is one complete object with a number or string id, the id comes back even for
// a depth, version or method fault. A truncated line, a bare byte order mark, an object or boolean
// id, or a top level that is not an object all write null.
TEST(JsonRpcTest, LinesThatAreNotRequestsGetTheirErrorAndAnIdWhereOneCouldBeRead) {
    struct Case {
        std::string line;
        int code;
        std::string id;  // as written in the answer
    };
    // Bad UTF-8 is a parse error either way. Id 31 survives because its object is otherwise whole.
    // Case 32 has mismatched brackets, 33 has a trailing 1 after the object, and the remaining
    // case puts the bad byte in the id itself, so those write null.
    const Case cases[] = {
        {"not json", errorCode::parseError, "null"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", errorCode::parseError, "null"},
        {"\xEF\xBB\xBF", errorCode::parseError, "null"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(maxJsonDepth + 1) + "}",
         errorCode::invalidRequest, "1"},
        {std::string(maxLineBytes + 1, ' '), errorCode::invalidRequest, "null"},
        {"[]", errorCode::invalidRequest, "null"},
        {"42", errorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","id":7})", errorCode::invalidRequest, "7"},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", errorCode::invalidRequest, "\"a\""},
        {R"({"id":3,"method":"ping"})", errorCode::invalidRequest, "3"},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", errorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", errorCode::invalidRequest, "null"},
        {R"({"jsonrpc":"2.0","id":2,"method":5})", errorCode::invalidRequest, "2"},
        {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":"\ud800\")", errorCode::parseError, "null"},
        // Not UTF-8, yet one whole object: its id reads.
        {"{\"jsonrpc\":\"2.0\",\"id\":31,\"method\":\"ping\",\"params\":{\"x\":\"\xFF\"}}", errorCode::parseError, "31"},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"ping\"}", errorCode::parseError, "null"},
        {"{\"jsonrpc\":\"2.0\",\"id\":32,\"method\":\"ping\",\"params\":[\"\xFF\"}}", errorCode::parseError, "null"},
        {"{\"jsonrpc\":\"2.0\",\"id\":33,\"method\":\"ping\",\"params\":\"\xFF\"} 1", errorCode::parseError, "null"},
    };
    for (const auto& c : cases) {
        // Some lines are maxLineBytes long, so the trace keeps only their first 80 bytes.
        SCOPED_TRACE(c.line.substr(0, 80));
        const auto message = readMessage(c.line);
        ASSERT_TRUE(std::holds_alternative<ProtocolError>(message));
        const auto& error = std::get<ProtocolError>(message);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.id.text(), c.id);
    }
}

// The SDK writes "id" after "params", so the id of a large request comes at its very end.
TEST(JsonRpcTest, ARequestTooLargeOrTooDeepIsRefusedWithItsTopLevelIdWhereOneCanBeRead) {
    // One string of maxLineBytes bytes pushes every line that carries it over the line limit. Each
    // case therefore goes through the size refusal, which has to find the top-level id without a
    // full parse. refusedTool is nullopt for methods other than tools/call, empty when a
    // tools/call has no readable name, and that name otherwise.
    const std::string big(maxLineBytes, 'a');
    struct Case {
        std::string line;
        std::string message;
        std::string id;  // as written in the answer
        std::optional<std::string> refusedTool;  // a call refused as a failed call of this tool
    };
    // The cases cover an id written after params and id or name keys nested inside params being
    // ignored. They also cover a byte order mark on an unterminated line, and a repeated top-level
    // id where the later one wins. Object, boolean, oversized or batched ids give null, and a
    // depth refusal names its tool.
    const Case cases[] = {
        {R"({"method":"tools/call","params":{"name":"x","arguments":{"t":")" + big + R"("}},"jsonrpc":"2.0","id":12})",
         std::string(requestTooLarge), "12", "x"},
        {R"({"method":"ping","params":{"id":5,"t":"\"id\":6,)" + big + R"("},"id":"a\"}b"})",
         std::string(requestTooLarge), R"("a\"}b")", std::nullopt},
        {"\xEF\xBB\xBF{\"params\":[\"" + big + "\"],\"method\":\"ping\",\"id\":-3.5", std::string(requestTooLarge),
         "-3.5", std::nullopt},
        {R"({"id":7,"method":"tools/call","params":")" + big + R"(","id":8})", std::string(requestTooLarge), "8",
         ""},
        // The last "params" is the one that counts: a name read in an earlier one is not its.
        {R"({"id":9,"method":"tools/call","params":{"name":"first"},"params":{"arguments":{"t":")" + big + R"("}}})",
         std::string(requestTooLarge), "9", ""},
        {R"({"id":10,"method":"tools/call","params":{"name":"first"},"params":{"name":"last","t":")" + big + R"("}})",
         std::string(requestTooLarge), "10", "last"},
        {R"({"id":{"n":1},"method":"ping","params":")" + big + R"("})", std::string(requestTooLarge), "null", std::nullopt},
        {R"({"id":true,"method":"ping","params":")" + big + R"("})", std::string(requestTooLarge), "null", std::nullopt},
        {R"({"id":")" + big + R"(","method":"ping"})", std::string(requestTooLarge), "null", std::nullopt},
        {R"([{"id":1,"method":"ping","params":")" + big + R"("}])", std::string(requestTooLarge), "null", std::nullopt},
        {R"({"method":"tools/call","params":{"arguments":)" + nested(maxJsonDepth + 1) + R"(},"jsonrpc":"2.0","id":"d"})",
         std::string(requestTooDeep), R"("d")", ""},
        {R"({"params":)" + nested(maxJsonDepth - 1) + R"(,"id":9,"method":"ping","params":{"x":[}})",
         "Parse error", "null", std::nullopt},
        // Keys written with escapes; the tool's name read from "params" however deep its arguments go.
        {R"({"m\u0065thod":"tools/call","params":{"arguments":{"name":"no","t":")" + big +
             R"("},"n\u0061me":"auth_status","x":[{"name":"no"}]},"\u0069d":119})",
         std::string(requestTooLarge), "119", "auth_status"},
        {R"({"method":"tools/call","params":{"name":"a\"b","arguments":)" + nested(maxJsonDepth + 1) + R"(},"id":13})",
         std::string(requestTooDeep), "13", "a\"b"},
        // A lone surrogate in the id: the answer repeats it as written.
        {R"({"method":"ping","params":")" + big + R"(","id":"\ud800x"})", std::string(requestTooLarge),
         R"("\ud800x")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        const auto message = readMessage(c.line);
        ASSERT_TRUE(std::holds_alternative<ProtocolError>(message));
        const auto& error = std::get<ProtocolError>(message);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.id.text(), c.id);
        EXPECT_EQ(error.refusedTool, c.refusedTool);

        // Fed a few bytes at a time, as lines arrive, the scanner reads the same.
        if (c.line.size() <= maxLineBytes) continue;
        RequestScanner scanner;
        // The scanner is given lines after the mark is stripped, so it is stripped here too.
        // Feeding seven bytes at a time splits keys, escapes and the id across calls.
        const auto line = withoutByteOrderMark(c.line);
        for (std::size_t at = 0; at < line.size(); at += 7) scanner.feed(line.substr(at, 7));
        // refusal builds a ProtocolError from what was scanned; only its id is compared with the
        // one-shot reading.
        const auto again = scanner.refusal(requestTooLarge);
        ASSERT_TRUE(std::holds_alternative<ProtocolError>(again));
        EXPECT_EQ(std::get<ProtocolError>(again).id, error.id);
    }

    // A notification or a response is answered by nobody, however large.
    for (const auto& line : {R"({"method":"notifications/x","params":")" + big + R"(","jsonrpc":"2.0"})",
                             R"({"id":"r1","result":{"x":")" + big + R"("},"jsonrpc":"2.0"})",
                             R"({"jsonrpc":"2.0","id":2,"\u0065rror":{"code":-1,"message":")" + big + R"("}})"}) {
        // The third line spells "error" with an escape, so the key is decoded before the line is
        // judged to be a response.
        EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(readMessage(line))) << line.substr(0, 60);
    }
}

// A line's reading as text: its kind, then what that kind carries.
std::string described(const IncomingLine& line) {
    // Requests print their method, their id or a dash for a notification, and params as JSON, e.g.
    // "request ping 1 null" when params are absent.
    if (const auto* request = std::get_if<IncomingRequest>(&line)) {
        return "request " + request->method + " " + (request->isNotification ? "-" : request->id.text()) + " " +
               json::write(request->params);
    }
    // Errors print code, message and written id, then the refused tool's name when there is one.
    if (const auto* error = std::get_if<ProtocolError>(&line)) {
        return "error " + std::to_string(error->code) + " " + error->message + " " + error->id.text() +
               (error->refusedTool ? " tool " + *error->refusedTool : "");
    }
    // A batch is summed up by its member count alone; anything else falls through as ignored.
    if (const auto* batch = std::get_if<IncomingBatch>(&line)) {
        return "batch of " + std::to_string(batch->messages.size());
    }
    return "ignored";
}

// Eleven lines yield nine readings. The empty line and the whitespace line ending in a carriage
// return give nothing, while a lone byte order mark is a parse error. A line of spaces past the
// limit is refused rather than skipped. Every way of cutting the text into reads must give the
// same list.
TEST(JsonRpcTest, AnInputReadsAsItsLinesReadWholeHoweverItIsCutIntoReads) {
    const std::string mark = "\xEF\xBB\xBF";
    // A ping whose line, without a mark, is `size` bytes long: its params are {"x":"aa…"}.
    const auto head = [](const std::string& id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":)";
    };
    // The padding makes the whole line exactly size bytes. The fixed parts are head, six bytes of
    // {"x":", two of "} and the closing brace, nine in all besides head. With id 2 the head is 49
    // bytes, so a size of 100 takes 100 - 49 - 9 = 42 letters.
    const auto params = [&](const std::string& id, std::size_t size) {
        return "{\"x\":\"" + std::string(size - head(id).size() - 9, 'a') + "\"}";
    };
    const auto ofSize = [&](const std::string& id, std::size_t size) { return head(id) + params(id, size) + "}"; };
    const std::string lines[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        "",
        " \t\r",
        mark,
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\r",
        // The mark does not count against the limit.
        mark + ofSize("2", maxLineBytes),
        mark + ofSize("3", maxLineBytes + 1),
        ofSize("4", maxLineBytes + 1),
        std::string(maxLineBytes + 1, ' '),
        R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])",
        "not json",
    };
    // The mark does not count, so id 2 at exactly maxLineBytes is read whole with its params. Ids
    // 3 and 4, one byte over, are refused with or without a mark.
    const std::vector<std::string> expected = {
        "request ping 1 null",
        "error -32700 Parse error null",
        "request notifications/initialized - null",
        "request ping 2 " + params("2", maxLineBytes),
        "error -32600 Request too large 3",
        "error -32600 Request too large 4",
        "error -32600 Request too large null",
        "batch of 1",
        "error -32700 Parse error null",
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // With no newline after it, the final "not json" line has to come out through finish flushing
    // an unterminated line.
    text.pop_back();  // the last line ends with the input

    const auto readIn = [](std::string_view input, const std::vector<std::size_t>& sizes) {
        std::vector<std::string> read;
        const auto keep = [&](IncomingLine line) { read.push_back(described(line)); };
        LineReader reader;
        for (std::size_t i = 0; !input.empty(); ++i) {
            // Read i takes sizes[i] bytes while the list lasts, then repeats the last size, capped
            // by what is left. So {1, text.size()} is one byte, then everything else.
            const auto size = std::min(i < sizes.size() ? sizes[i] : sizes.back(), input.size());
            reader.feed(input.substr(0, size), keep);
            input.remove_prefix(size);
        }
        reader.finish(keep);
        return read;
    };
    // One byte, seven bytes, 64 KiB, the whole text at once, and one byte then the rest each put
    // read boundaries in different places: inside marks, ids and oversized lines.
    const std::vector<std::size_t> cuts[] = {{1}, {7}, {65536}, {text.size()}, {1, text.size()}};
    for (const auto& sizes : cuts) {
        SCOPED_TRACE(sizes.front());
        EXPECT_EQ(readIn(text, sizes), expected);
    }
    // A mark cut off from the rest of a line that passes the limit in one read.
    const auto large = mark + ofSize("6", maxLineBytes + 1) + "\n";
    // The three-byte mark is split after one, two or three bytes and the rest follows in one read;
    // it must still be stripped and id 6 found.
    for (std::size_t cut = 1; cut <= mark.size(); ++cut) {
        EXPECT_EQ(readIn(large, {cut, large.size()}), std::vector<std::string>{"error -32600 Request too large 6"});
    }
}

// The scanner stops following a line past maxScannedLineBytes. Beyond that bound even an id read
// at the very start is dropped, and the refusal carries null.
TEST(JsonRpcTest, ALineFollowedPastTheScanBoundIsRefusedWithoutAnId) {
    RequestScanner scanner;
    scanner.feed(R"({"id":1,"method":"ping","params":")");
    const std::string piece(1024 * 1024, 'a');
    // fed is counted before each piece, so the loop ends only after more than maxScannedLineBytes
    // bytes of padding have gone in.
    for (std::size_t fed = 0; fed <= maxScannedLineBytes; fed += piece.size()) scanner.feed(piece);
    scanner.feed(R"("})");
    const auto refusal = scanner.refusal(requestTooLarge);
    ASSERT_TRUE(std::holds_alternative<ProtocolError>(refusal));
    EXPECT_TRUE(std::get<ProtocolError>(refusal).id.value().is_null());
}

// Lone surrogates, high or low, become U+FFFD (EF BF BD) in the parsed params. A proper pair still
// decodes to one four-byte character, and the leading mark is skipped.
TEST(JsonRpcTest, ALoneSurrogateAndAByteOrderMarkDoNotStopARequest) {
    const auto message = readMessage(
        "\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a\ud83d","x":"\udc00\ud83d\ude00"}})");
    ASSERT_TRUE(std::holds_alternative<IncomingRequest>(message));
    const auto& params = std::get<IncomingRequest>(message).params;
    EXPECT_EQ(params.at("name"), "a\xEF\xBF\xBD");
    EXPECT_EQ(params.at("x"), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

// Responses carrying result or error get no answer. In a batch, members keep their order and their
// own reading: the bare 5 is an invalid request, the notification stays flagged, and the response
// is ignored.
TEST(JsonRpcTest, AResponseIsIgnoredAndABatchKeepsEachMemberInOrder) {
    EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(readMessage(R"({"jsonrpc":"2.0","id":"r1","result":{}})")));
    EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(
        readMessage(R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no"}})")));

    const auto line = readMessage(
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5,{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":"r","result":1}])");
    ASSERT_TRUE(std::holds_alternative<IncomingBatch>(line));
    const auto& messages = std::get<IncomingBatch>(line).messages;
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(std::get<IncomingRequest>(messages[0]).id, 1);
    EXPECT_EQ(std::get<ProtocolError>(messages[1]).code, errorCode::invalidRequest);
    EXPECT_TRUE(std::get<IncomingRequest>(messages[2]).isNotification);
    EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(messages[3]));

    // A member's id with a lone surrogate cannot be had as written: that member is refused.
    const auto loose = readMessage(R"([{"jsonrpc":"2.0","id":"\ud800","method":"ping"},{"jsonrpc":"2.0","id":"\ufffd","method":"ping"}])");
    ASSERT_TRUE(std::holds_alternative<IncomingBatch>(loose));
    const auto& members = std::get<IncomingBatch>(loose).messages;
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(std::get<ProtocolError>(members[0]).id.text(), "null");
    EXPECT_EQ(std::get<ProtocolError>(members[1]).id.text(), "null");
    // Without a lone surrogate on the line, U+FFFD is the id itself.
    const auto real = readMessage(R"([{"jsonrpc":"2.0","id":"\ufffd","method":"ping"}])");
    EXPECT_EQ(std::get<IncomingRequest>(std::get<IncomingBatch>(real).messages[0]).id, "\xEF\xBF\xBD");
}

// Ids come back in the answer as sent, including integers up to the unsigned 64-bit maximum,
// decimals, escaped strings and null. A null id still marks a request, not a notification.
TEST(JsonRpcTest, RequestsKeepTheirIdExactlyAndNotificationsHaveNone) {
    const std::string ids[] = {"0", "-5", "9223372036854775807", "18446744073709551615", "1.5", "1.0", "\"\"",
                               "\"\\u00e9t\\u00e9 \\\"x\\\"\"", "null"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto message = readMessage(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})");
        ASSERT_TRUE(std::holds_alternative<IncomingRequest>(message));
        const auto& request = std::get<IncomingRequest>(message);
        EXPECT_FALSE(request.isNotification);
        EXPECT_EQ(request.method, "tools/list");
        // The answer is parsed back and compared as JSON values, so the check is on value, not
        // byte layout.
        const auto answer = json::parse(resultLine(request.id, boost::json::object()));
        EXPECT_EQ(answer.at("id"), json::parse(id));
        EXPECT_EQ(answer.at("jsonrpc"), "2.0");
    }

    // An id with a lone surrogate reads as U+FFFD; its answer repeats the id as written.
    for (const std::string written : {R"("\ud800")", R"("a\udc00\u00e9")", R"("\ud83d\ude00\ud83d")"}) {
        SCOPED_TRACE(written);
        const auto message = readMessage(R"({"jsonrpc":"2.0","id":)" + written + R"(,"method":"ping"})");
        ASSERT_TRUE(std::holds_alternative<IncomingRequest>(message));
        // Here the raw line is compared, since only the written bytes can carry a lone surrogate
        // back unchanged.
        EXPECT_EQ(resultLine(std::get<IncomingRequest>(message).id, boost::json::object()),
                  R"({"jsonrpc":"2.0","id":)" + written + R"(,"result":{}})");
    }
    const auto notification = readMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(std::holds_alternative<IncomingRequest>(notification));
    EXPECT_TRUE(std::get<IncomingRequest>(notification).isNotification);
}

// Fields come in the fixed order jsonrpc, id, error, with code before message, and a null id is
// written as null.
TEST(JsonRpcTest, ErrorLinesCarryCodeMessageAndId) {
    EXPECT_EQ(errorLine(nullptr, errorCode::parseError, errorMessage(errorCode::parseError)),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(errorLine("a/b", errorCode::methodNotFound, errorMessage(errorCode::methodNotFound)),
              R"({"jsonrpc":"2.0","id":"a/b","error":{"code":-32601,"message":"Method not found"}})");
}

}  // namespace
}  // namespace corvane::cli::mcp
