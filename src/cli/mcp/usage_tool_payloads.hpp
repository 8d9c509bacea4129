#pragma once
// The "data" of the usage and log tools and the small texts they are worded with.
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/agent_envelope.hpp"
#include "core/format/dates.hpp"

namespace corvane::cli::mcp {

struct SessionStatsToolPayload {
    enum class Scope { attributedSession, inProcessProxy };

    std::int64_t requests = 0;
    std::int64_t totalTokens = 0;
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
    std::optional<std::int64_t> averageLatencyMs;
    std::int64_t uptimeSeconds = 0;
    std::map<std::string, std::int64_t> models;
    std::int64_t promptCacheHitTokens = 0;
    std::int64_t promptCacheMissTokens = 0;
    std::int64_t promptCacheWriteTokens = 0;
    std::optional<double> cacheHitRate;
    bool cacheAccountingAvailable = false;
    Scope scope = Scope::inProcessProxy;
    bool attributed = false;
    std::optional<std::string> sessionID;
    std::optional<std::string> source;
    std::optional<dates::TimePoint> firstRequestAt;
    std::optional<dates::TimePoint> lastRequestAt;

    boost::json::object toJson() const;
};

struct ProxyLogsToolPayload {
    std::vector<std::string> lines;
    std::string path;
    std::optional<dates::TimePoint> lastModified;
    std::optional<std::int64_t> ageSeconds;
    std::string writtenBy = "gui_builtin_proxy";
    bool coversCurrentSession = false;

    boost::json::object toJson() const;
};

// A follow-up call of another tool, without arguments and not destructive.
NextAction mcpToolAction(std::string id, std::string tool, std::string message);

// "1. <id>" per id, counting from 1, joined by line feeds.
std::string numberedModelLines(const std::vector<std::string>& ids);
// ", <n> input/output log record(s)"
std::string logRecordCountText(std::size_t count);
// Whole seconds from the log's modification to now, toward zero; negative for a future time.
std::int64_t proxyLogAgeSeconds(dates::TimePoint modified, dates::TimePoint now);
// "<model>: <count>" in byte order joined by ", ", or "none".
std::string modelCountsText(const std::map<std::string, std::int64_t>& models);
// "<n>ms" or "n/a".
std::string latencyText(const std::optional<std::int64_t>& averageLatencyMs);

}  // namespace corvane::cli::mcp
