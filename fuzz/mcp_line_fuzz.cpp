// Lines from an MCP host, as the server reads them:
// - any bytes are a request, a refusal with an id, or nothing to answer, never a crash, and every
//   answer to them is JSON;
// - the lines the server reads from its input, however the input is cut into reads, are the lines
//   readMessage reads from each line whole;
// - the scanner that follows a line too large to parse reads the same whole or in pieces, and
//   where the parser reads the line too, the scanner finds the same id, kind of message and tool.
// The first byte of the input chooses how the rest is cut. Lines past the limit are
// mcp_long_line_fuzz's.
#include "mcp_lines.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace mcp_fuzz;

// What the scanner is to answer for a line that the parser reads as `value`.
IncomingMessage expectedRefusal(const boost::json::value& value) {
    ProtocolError error{errorCode::invalidRequest, std::string(requestTooLarge), nullptr};
    const auto* object = value.if_object();
    if (!object) return error;
    const auto* method = object->if_contains("method");
    if (!method && (object->contains("result") || object->contains("error"))) return IgnoredMessage{};
    const auto* id = object->if_contains("id");
    if (!id) {
        if (method && method->is_string()) return IgnoredMessage{};
        return error;
    }
    if (!id->is_string() && !id->is_number() && !id->is_null()) return error;
    error.id = *id;
    if (method && method->is_string() && method->get_string() == "tools/call") {
        const auto* params = object->if_contains("params");
        const auto* name = params && params->is_object() ? params->get_object().if_contains("name") : nullptr;
        error.refusedTool = name && name->is_string() ? std::string(name->get_string()) : std::string();
    }
    return error;
}

// The same answer, where an id string read loosely is compared by what it reads as.
bool agrees(const IncomingMessage& scanned, const IncomingMessage& expected) {
    if (scanned.index() != expected.index()) return false;
    const auto* first = std::get_if<ProtocolError>(&scanned);
    if (!first) return true;
    const auto& second = std::get<ProtocolError>(expected);
    return first->code == second.code && first->message == second.message &&
           first->id.value() == second.id.value() && first->refusedTool == second.refusedTool;
}

void scan(std::string_view line, std::size_t piece) {
    line = withoutByteOrderMark(line);
    RequestScanner whole;
    RequestScanner pieces;
    whole.feed(line);
    for (std::size_t at = 0; at < line.size(); at += piece) pieces.feed(line.substr(at, piece));
    const auto refusal = whole.refusal(requestTooLarge);
    const auto unreadable = whole.unreadable();
    requireProperty(same(refusal, pieces.refusal(requestTooLarge)) && same(unreadable, pieces.unreadable()),
                    "the scanner reads a line the same whole or in pieces");
    check(refusal);
    check(unreadable);

    // Where the line is short enough for every member the scanner keeps, and the parser reads it.
    if (line.size() > maxCapturedBytes) return;
    const auto value = corvane::json::tryParse(line, lenient);
    if (!value) return;
    const auto expected = expectedRefusal(*value);
    requireProperty(agrees(refusal, expected), "the scanner's refusal agrees with the parser's reading");
    // A whole object is no less whole to the scanner: its parse error carries the same id.
    IncomingMessage unreadableExpected = expected;
    if (auto* error = std::get_if<ProtocolError>(&unreadableExpected)) {
        *error = {errorCode::parseError, std::string(errorMessage(errorCode::parseError)),
                  value->is_object() ? error->id : RequestID()};
    }
    requireProperty(agrees(unreadable, unreadableExpected),
                    "the scanner's parse error agrees with the parser's reading");
    // An id that the request keeps as written is the one the refusal repeats.
    const auto read = readMessage(line);
    const auto* request = std::get_if<IncomingRequest>(&read);
    requireProperty(!request || request->isNotification || std::get<ProtocolError>(refusal).id == request->id,
                    "a refusal repeats the id its request keeps");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    readsAsEachLine(text, data[0], 1);
    for (std::string_view lines = text; !lines.empty();) {
        const auto end = lines.find('\n');
        scan(lines.substr(0, end), 1 + data[0] % 16);
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
    return 0;
}
