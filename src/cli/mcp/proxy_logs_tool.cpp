// "proxy_logs": the redacted tail of the shared log of the GUI's built-in proxy, which no
// session owns.
#include <string>

#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/usage_tool_payloads.hpp"
#include "cli/mcp/usage_tools.hpp"
#include "core/records/attributed_session_telemetry.hpp"
#include "core/records/log_reader.hpp"
#include "core/records/shared_proxy_log.hpp"

namespace corvane::cli::mcp {
namespace {

constexpr std::int64_t defaultLineCount = 75;
constexpr LineCountRange lineCountRange{1, 1000};

}  // namespace

ToolOutcome proxyLogsTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    const auto count = MCPArgumentValidator::lineCount(argumentValue(call.arguments, "lines"), defaultLineCount,
                                                       "lines", tool, lineCountRange);
    if (!count.succeeded()) return toolError(tool, count.failure().code, count.failure().message);

    ProxyLogsToolPayload payload;
    const auto path = sharedProxyLogPath();
    payload.path = path.string();
    // An answer that has a share of a batch's line reads that share of what a whole one reads.
    const auto readBytes = LogReader::maximumReadBytes * answerBytes() / maxAnswerBytes;
    bool unread = false;
    payload.lines = LogReader::tail(path, count.value(), true, readBytes, &unread);
    payload.lastModified = LogReader::lastModified(path);
    if (payload.lastModified) payload.ageSeconds = proxyLogAgeSeconds(*payload.lastModified, dates::now());

    std::string header = "Source: " + payload.path + " (written by the GUI built-in proxy only).";
    if (payload.ageSeconds) header += " Last written " + std::to_string(*payload.ageSeconds) + "s ago.";
    // A long line may not fit: the newest lines are kept, and the command shows every byte.
    const WholeAnswer whole{"corvane logs --lines " + std::to_string(count.value()),
                            "call proxy_logs with fewer lines", true};
    std::vector<NextAction> actions;
    if (const auto attribution = ClientSessionEnvironment::attribution()) {
        header += " These lines are NOT scoped to " + attribution->client + " session " + attribution->sessionID +
                  "; use get_session_stats for this session's actual usage.";
        actions.push_back(mcpToolAction(
            "attributed_session_stats", "get_session_stats",
            "Report this session's real model usage instead of inferring it from shared log lines."));
    }
    // Fewer lines than asked for, and the log goes on before what was read: say so.
    if (unread && payload.lines.size() < static_cast<std::size_t>(count.value())) {
        header += leftOutNote("lines older than the last " + std::to_string(readBytes / 1024) + " KiB of the log",
                              whole.command, answerBytes() < maxAnswerBytes ? "call proxy_logs outside a batch" : "");
    }
    std::string text;
    if (payload.lines.empty()) {
        text = "No log output from the GUI built-in proxy. " + header;
    } else {
        text = header + "\n\n";
        for (std::size_t i = 0; i < payload.lines.size(); ++i) {
            if (i > 0) text += '\n';
            text += payload.lines[i];
        }
    }
    return toolSuccess(tool, payload.toJson(), std::move(text), std::move(actions), whole);
}

}  // namespace corvane::cli::mcp
