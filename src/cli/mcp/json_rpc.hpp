#pragma once
// JSON-RPC 2.0 as the MCP server speaks it: one message per line each way. Reading a
// line and writing an answer are plain functions over text, so the transport only
// moves lines.
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::cli::mcp {

// A longer line is answered with a parse error and skipped; tool arguments are small.
inline constexpr std::size_t maxLineBytes = 1024 * 1024;
// Deeper JSON is answered with a parse error; no request needs more than a few levels.
inline constexpr std::size_t maxJsonDepth = 64;

namespace errorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
}  // namespace errorCode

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
};

using IncomingMessage = std::variant<IncomingRequest, ProtocolError>;

// One line without its line break. Never throws for outside input.
IncomingMessage readMessage(std::string_view line);

// The standard message of an error code ("Parse error", ...).
std::string_view errorMessage(int code);

// One answer line without the line break.
std::string resultLine(const boost::json::value& id, const boost::json::value& result);
std::string errorLine(const boost::json::value& id, int code, std::string_view message);

}  // namespace corvane::cli::mcp
