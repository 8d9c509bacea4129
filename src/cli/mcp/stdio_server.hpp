#pragma once
// The MCP server's transport and protocol loop: JSON-RPC requests read line by line from
// one descriptor, answers written line by line to another. The reader waits neither for a
// call nor for a client slow to read our answers: "initialize", "ping", "tools/list" and
// notifications are answered at once; tool calls run on worker threads, at most
// maxConcurrentCalls at a time, with up to maxQueuedCalls more waiting their turn (beyond
// that, or when no thread can be had: "Server busy"). The step of a call that waits for the
// lifecycle gate runs on workers of its own, so a backlog of them never holds up the other
// calls; the rest of such a call runs where the others do. Answers go out through a writer thread, or straight from the worker whose
// answer is next; a full output is waited for, only a broken one ends serving. A batch is
// answered in one line, each of its answers made within its share of the answer budget.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mcp/tool_arguments.hpp"
#include "cli/mcp/tool_result.hpp"

namespace corvane::cli::mcp {

inline constexpr std::size_t maxConcurrentCalls = 64;
inline constexpr std::size_t maxQueuedCalls = 1024;
// Workers for the steps that wait for the lifecycle gate: only one of them works at a time anyway.
inline constexpr std::size_t maxConcurrentGatedCalls = 4;
// The most messages of one batch, which is answered in one line: each answer gets its share of
// the answer budget, at least 96 KiB at this size, room for any fixed answer ("tools/list" takes
// 10 KiB) and for a useful cut of any other; and all its calls can run at once, so none waits
// for a worker behind its own batch. A longer batch is refused whole, in one line: answering
// each of its members (up to a few hundred thousand in 1 MiB) could itself pass what a host reads.
inline constexpr std::size_t maxBatchMessages = maxConcurrentCalls;

// The versions we speak; any other request gets the newest.
inline constexpr std::string_view supportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                 "2024-11-05"};
inline constexpr std::string_view latestProtocolVersion = supportedProtocolVersions[0];
// The one version we speak that allows JSON-RPC batches.
inline constexpr std::string_view batchProtocolVersion = "2025-03-26";

struct ServerIdentity {
    std::string name;
    std::string title;
    std::string version;
    std::string instructions;
};

// The protocol version "initialize" answers for these params.
std::string_view negotiatedProtocolVersion(const boost::json::value& params);
// The "initialize" result.
boost::json::value initializeResult(const ServerIdentity& identity, const boost::json::value& params);

class StdioServer {
public:
    using ToolsList = std::function<boost::json::array()>;
    // May throw, as may the steps it returns: the call is then answered with a JSON-RPC
    // internal error.
    using ToolCall = std::function<ToolOutcome(std::string_view name, ToolArguments arguments)>;

    StdioServer(ServerIdentity identity, ToolsList listTools, ToolCall callTool);
    ~StdioServer();
    StdioServer(const StdioServer&) = delete;
    StdioServer& operator=(const StdioServer&) = delete;

    // Serves until the input ends (or the output breaks, or `endFd` turns readable, which ends
    // the input), then lets calls in flight answer and their answers be written for at most
    // `drainLimit`. Returns the end of that limit.
    std::chrono::steady_clock::time_point run(int inputFd, int outputFd, std::chrono::milliseconds drainLimit,
                                              int endFd = -1);
    // Nothing more is written after this returns, not even by a call still running. A write
    // stuck on a client that stopped reading is waited for at most `limit`, then left behind.
    // True when no write is left behind: the output descriptor is no longer used.
    bool closeOutput(std::chrono::milliseconds limit = std::chrono::milliseconds(250));

    struct Session;

private:
    std::shared_ptr<Session> session_;
};

}  // namespace corvane::cli::mcp
