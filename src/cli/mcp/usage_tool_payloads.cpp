/*
 * Turns the payload structs of the usage and log tools into the JSON objects their "data" carries,
 * and builds the short text fragments those tools word their answers with. Optional fields are
 * written only when they are set, so a reader finds the key absent rather than null.
 */
#include "cli/mcp/usage_tool_payloads.hpp"

#include <boost/json/array.hpp>

#include <chrono>

namespace corvane::cli::mcp {

boost::json::object SessionStatsToolPayload::toJson() const {
    boost::json::object object;
    object["requests"] = requests;
    object["total_tokens"] = totalTokens;
    object["prompt_tokens"] = promptTokens;
    object["completion_tokens"] = completionTokens;
    if (averageLatencyMs) object["average_latency_ms"] = *averageLatencyMs;
    object["uptime_seconds"] = uptimeSeconds;
    boost::json::object modelCounts;
    // std::map iterates in key order, so "models" lists the models sorted by name, for example
    // {"a": 2, "b": 5}.
    for (const auto& [model, count] : models) modelCounts[model] = count;
    object["models"] = std::move(modelCounts);
    object["prompt_cache_hit_tokens"] = promptCacheHitTokens;
    object["prompt_cache_miss_tokens"] = promptCacheMissTokens;
    object["prompt_cache_write_tokens"] = promptCacheWriteTokens;
    if (cacheHitRate) object["cache_hit_rate"] = *cacheHitRate;
    object["cache_accounting_available"] = cacheAccountingAvailable;
    // Scope has only two values, so anything other than attributedSession is written as
    // "in_process_proxy".
    object["scope"] = scope == Scope::attributedSession ? "attributed_session" : "in_process_proxy";
    object["attributed"] = attributed;
    if (sessionID) object["session_id"] = *sessionID;
    if (source) object["source"] = *source;
    // Times are written as ISO 8601 strings through dates::iso8601.
    if (firstRequestAt) object["first_request_at"] = dates::iso8601(*firstRequestAt);
    if (lastRequestAt) object["last_request_at"] = dates::iso8601(*lastRequestAt);
    return object;
}

boost::json::object ProxyLogsToolPayload::toJson() const {
    boost::json::object object;
    boost::json::array list;
    // Reserving up front avoids regrowth for a long log tail.
    list.reserve(lines.size());
    for (const auto& line : lines) list.emplace_back(line);
    object["lines"] = std::move(list);
    object["path"] = path;
    if (lastModified) object["last_modified"] = dates::iso8601(*lastModified);
    if (ageSeconds) object["age_seconds"] = *ageSeconds;
    object["written_by"] = writtenBy;
    object["covers_current_session"] = coversCurrentSession;
    return object;
}

// Only id, kind, tool and message are set. Every other NextAction field keeps its default, which
// is how the action stays without arguments.
NextAction mcpToolAction(std::string id, std::string tool, std::string message) {
    NextAction action;
    action.id = std::move(id);
    action.kind = NextAction::Kind::mcpTool;
    action.tool = std::move(tool);
    action.message = std::move(message);
    return action;
}

std::string numberedModelLines(const std::vector<std::string>& ids) {
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += '\n';
        // Numbering starts at 1: ids {"m1", "m2"} give "1. m1\n2. m2" with no trailing line feed,
        // and no ids give an empty string.
        text += std::to_string(i + 1) + ". " + ids[i];
    }
    return text;
}

std::string logRecordCountText(std::size_t count) {
    // The leading comma lets a caller append this straight after an earlier clause; a count of 3
    // gives ", 3 input/output log record(s)".
    return ", " + std::to_string(count) + " input/output log record(s)";
}

// A log modified 2.7 s ago gives 2, and one stamped 2.7 s in the future gives -2, because of the
// truncation.
std::int64_t proxyLogAgeSeconds(dates::TimePoint modified, dates::TimePoint now) {
    // duration_cast truncates toward zero in both directions.
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
}

std::string modelCountsText(const std::map<std::string, std::int64_t>& models) {
    // An empty map reads "none" rather than an empty string.
    if (models.empty()) return "none";
    std::string text;
    for (const auto& [model, count] : models) {
        if (!text.empty()) text += ", ";
        text += model + ": " + std::to_string(count);
    }
    return text;
}

std::string latencyText(const std::optional<std::int64_t>& averageLatencyMs) {
    // A value of 120 gives "120ms"; an absent average gives "n/a".
    return averageLatencyMs ? std::to_string(*averageLatencyMs) + "ms" : "n/a";
}

}  // namespace corvane::cli::mcp
