#pragma once
// JSON-RPC 2.0 as the MCP server speaks it: one message per line each way. Reading a
// line and writing an answer are plain functions over text, so the transport only
// moves lines.
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::cli::mcp {

// A longer line is not parsed: RequestScanner looks for its id and it is refused with it.
inline constexpr std::size_t maxLineBytes = 1024 * 1024;
// How far RequestScanner follows a line; past it the line is skipped and refused with id null.
inline constexpr std::size_t maxScannedLineBytes = 64 * 1024 * 1024;
// Deeper JSON is refused; no request needs more than a few levels.
inline constexpr std::size_t maxJsonDepth = 64;

namespace errorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
inline constexpr int serverBusy = -32000;
}  // namespace errorCode

inline constexpr std::string_view requestTooLarge = "Request too large";
inline constexpr std::string_view requestTooDeep = "Request nested too deeply";

struct IncomingRequest {
    std::string method;
    boost::json::value id;  // null for a notification
    bool isNotification = false;
    boost::json::value params;  // null when absent
};

// A line that is not a request, with the answer it gets (id null where none could be read).
struct ProtocolError {
    int code = 0;
    std::string message;
    boost::json::value id;
    // A "tools/call" refused before it could be read: answered as a failed call, which every
    // host shows to its user, instead of as a JSON-RPC error.
    bool toolCall = false;
};

// Nothing to answer: a response from the client, or a notification too large to read.
struct IgnoredMessage {};

using IncomingMessage = std::variant<IncomingRequest, ProtocolError, IgnoredMessage>;

// A JSON array of messages; answered only where the negotiated version allows batches.
struct IncomingBatch {
    std::vector<IncomingMessage> messages;
};

using IncomingLine = std::variant<IncomingRequest, ProtocolError, IgnoredMessage, IncomingBatch>;

// One line without its line break. Never throws for outside input.
IncomingLine readMessage(std::string_view line);

// The line without a leading UTF-8 byte-order mark.
std::string_view withoutByteOrderMark(std::string_view line);

// Follows a line that is too large or too deep to parse, in pieces of any size, keeping only
// its depth, whether it is inside a string, and the raw text of the top-level "id" and
// "method"; nothing else is stored. Bytes past maxScannedLineBytes are not looked at.
class RequestScanner {
public:
    void feed(std::string_view bytes);
    bool tooDeep() const { return deepest_ > maxJsonDepth; }
    // The answer for the line: `message` with its id, nothing for a notification.
    IncomingMessage refusal(std::string_view message) const;

private:
    enum class Expect { start, key, colon, value, comma, end };
    enum class Capture { none, key, id, method };

    void structural(char c);
    void endCapture();

    std::size_t scanned_ = 0;
    bool skipped_ = false;  // the line went on past maxScannedLineBytes
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
    bool object_ = false;  // the line is a JSON object
    Expect expect_ = Expect::start;  // at the top level of that object
    bool inString_ = false;
    bool escaped_ = false;
    bool inScalar_ = false;  // a top-level number or literal being captured
    Capture capture_ = Capture::none;
    Capture member_ = Capture::none;  // the member whose value comes next
    std::string text_;  // what is being captured, bounded
    bool cut_ = false;  // the capture outgrew its bound
    std::optional<std::string> id_;  // raw text; empty when present but unreadable
    std::optional<std::string> method_;
};

// The standard message of an error code ("Parse error", ...).
std::string_view errorMessage(int code);

// One answer line without the line break.
std::string resultLine(const boost::json::value& id, const boost::json::value& result);
std::string errorLine(const boost::json::value& id, int code, std::string_view message);

}  // namespace corvane::cli::mcp
