#pragma once
// JSON-RPC 2.0 as the MCP server speaks it: one message per line each way. Reading a
// line and writing an answer are plain functions over text, so the transport only
// moves lines.
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::cli::mcp {

// A longer line is not parsed: RequestScanner looks for its id and it is refused with it.
inline constexpr std::size_t maxLineBytes = 1024 * 1024;
// How far RequestScanner follows a line; past it the line is skipped and refused with id null.
inline constexpr std::size_t maxScannedLineBytes = 64 * 1024 * 1024;
// The longest id, method or tool name, as written, that RequestScanner keeps; a longer one is
// there but not usable.
inline constexpr std::size_t maxCapturedBytes = 1024;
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

// A request's id as its answer repeats it. A string id with an escaped lone surrogate reads as
// U+FFFD; its answer carries the id as the client wrote it, or the client could not match it.
class RequestID {
public:
    RequestID() = default;
    template <typename Value>
        requires std::constructible_from<boost::json::value, Value&&>
    RequestID(Value&& value) : value_(std::forward<Value>(value)) {}
    // `written` is the id's JSON text exactly as it came.
    static RequestID asWritten(boost::json::value read, std::string written);

    const boost::json::value& value() const { return value_; }
    // The id's JSON text in an answer.
    std::string text() const;
    bool operator==(const RequestID&) const = default;

private:
    boost::json::value value_ = nullptr;
    std::string written_;  // empty: value_ is written
};

struct IncomingRequest {
    std::string method;
    RequestID id;  // null for a notification
    bool isNotification = false;
    boost::json::value params;  // null when absent
};

// A line that is not a request, with the answer it gets (id null where none could be read).
struct ProtocolError {
    int code = 0;
    std::string message;
    RequestID id;
    // A "tools/call" refused before it could be read: answered as a failed call of the tool
    // named here (empty when its name could not be read either), which every host shows to its
    // user, instead of as a JSON-RPC error.
    std::optional<std::string> refusedTool;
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

// Follows a line that is too large, too deep or not readable as JSON, in pieces of any size,
// keeping only its depth, whether it is inside a string, which top-level members it has, and the
// raw text of the top-level "id" and "method" and of the "name" in "params"; nothing else is
// stored. Bytes past maxScannedLineBytes are not looked at.
class RequestScanner {
public:
    void feed(std::string_view bytes);
    bool tooDeep() const { return deepest_ > maxJsonDepth; }
    // The answer for a line too large or too deep: `message` with its id (a "tools/call" is
    // refused as a failed call), nothing for a notification or a response.
    IncomingMessage refusal(std::string_view message) const;
    // The answer for a line that is not JSON: a parse error, with its id when the line is one
    // whole object whose id reads; nothing for a notification or a response.
    IncomingMessage unreadable() const;
    // The top-level "id" as written, when it is there whole.
    std::optional<std::string> writtenID() const;

private:
    enum class Expect { start, key, colon, value, comma, end };
    enum class Capture { none, key, id, method, params, name };
    // Where the scanner is among the members of an object it follows: the line's own, or its
    // "params".
    struct Level {
        Expect expect = Expect::start;
        Capture member = Capture::none;  // the member whose value comes next
    };

    Level* level();
    void structural(char c);
    void endCapture();
    std::optional<std::string> captured(Capture kind, const std::optional<std::string>& kept) const;
    // The answer shared by refusal() and unreadable(), once the line is known to be an object.
    IncomingMessage answerFor(ProtocolError error) const;

    std::size_t scanned_ = 0;
    bool skipped_ = false;  // the line went on past maxScannedLineBytes
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
    // Whether each open level up to maxJsonDepth is an object: a closing bracket of the other
    // kind makes the line malformed.
    std::vector<bool> objects_;
    bool malformed_ = false;  // mismatched brackets or more after the first value
    bool object_ = false;  // the line is a JSON object
    Level top_;
    Level params_;
    bool inParams_ = false;  // inside the top-level "params" object, which is at depth 2
    bool hasResult_ = false;
    bool hasError_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    bool inScalar_ = false;  // a followed number or literal being captured
    Capture capture_ = Capture::none;
    std::string text_;  // what is being captured, bounded
    bool cut_ = false;  // the capture outgrew its bound
    // Raw texts; empty when present but unreadable.
    std::optional<std::string> id_;
    std::optional<std::string> method_;
    std::optional<std::string> name_;
};

// Cuts the input into lines however it is read, and reads each: a line of at most maxLineBytes,
// not counting a leading byte-order mark, with readMessage; a longer one is followed by a
// RequestScanner without being kept and refused as too large. Blank lines are not messages.
class LineReader {
public:
    using Handler = std::function<void(IncomingLine)>;
    // Hands each line that ends in `bytes` to `handle`, in order.
    void feed(std::string_view bytes, const Handler& handle);
    // The input ended: a last line without its line break still holds one message.
    void finish(const Handler& handle);

private:
    // Starts following the line instead of keeping it when `more` takes it past maxLineBytes.
    bool overflows(std::string_view more);
    void endLine(const Handler& handle);

    std::string pending_;
    // The current line passed maxLineBytes: it is followed to its end without being kept.
    std::optional<RequestScanner> overlong_;
};

// The standard message of an error code ("Parse error", ...).
std::string_view errorMessage(int code);

// One answer line without the line break.
std::string resultLine(const RequestID& id, const boost::json::value& result);
std::string errorLine(const RequestID& id, int code, std::string_view message);

}  // namespace corvane::cli::mcp
