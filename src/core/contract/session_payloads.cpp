/*
 * Builds per-session summaries from report events and writes the session payloads as JSON objects.
 * build groups events by exact session id in first-seen order, sorts each group by record
 * timestamp and sums tokens with saturating addition. It then orders the summaries by end time,
 * newest first. The list and detail payloads nest each summary's own toJson output.
 */
#include "core/contract/session_payloads.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/format/saturating.hpp"

namespace corvane {
namespace {

// Every token sum goes through saturatingAdd rather than plain signed addition.
void add(std::int64_t& total, std::int64_t amount) { total = saturatingAdd(total, amount); }

}  // namespace

boost::json::object SessionSummaryPayload::toJson() const {
    boost::json::object o;
    o["id"] = id;
    o["source"] = source;
    o["request_count"] = requestCount;
    o["total_prompt_tokens"] = totalPromptTokens;
    o["total_completion_tokens"] = totalCompletionTokens;
    o["total_tokens"] = totalTokens;
    if (startedAt) o["started_at"] = dates::iso8601(*startedAt);
    if (endedAt) o["ended_at"] = dates::iso8601(*endedAt);
    return o;
}

std::vector<SessionSummaryPayload> SessionSummaryPayload::build(const std::vector<SessionReportEvent>& events) {
    std::vector<std::vector<const SessionReportEvent*>> groups;
    std::unordered_map<std::string, std::size_t> groupOf;
    for (const auto& event : events) {
        // try_emplace stores the next group index only for a new id; a repeated id finds its
        // existing index, so groups keep first-appearance order. For example, ids a, b, a give
        // a=[e1,e3] and b=[e2].
        auto [it, inserted] = groupOf.try_emplace(event.sessionID, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(&event);
    }

    std::vector<SessionSummaryPayload> summaries;
    summaries.reserve(groups.size());
    for (auto& group : groups) {
        // stable_sort keeps events with equal timestamps in input order, so front is the earliest
        // event and back is the latest.
        std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) {
            return a->record.timestamp < b->record.timestamp;
        });
        SessionSummaryPayload summary;
        // Every group holds at least one event, so front() is valid; the id and source come from
        // the earliest event.
        summary.id = group.front()->sessionID;
        summary.source = group.front()->source;
        summary.requestCount = static_cast<std::int64_t>(group.size());
        for (const auto* event : group) {
            add(summary.totalPromptTokens, event->record.promptTokens);
            add(summary.totalCompletionTokens, event->record.completionTokens);
        }
        // The total is prompt plus completion, itself saturated: with prompt at the int64 maximum
        // and completion 5, the total stays at the maximum.
        summary.totalTokens = summary.totalPromptTokens;
        add(summary.totalTokens, summary.totalCompletionTokens);
        summary.startedAt = group.front()->record.timestamp;
        summary.endedAt = group.back()->record.timestamp;
        summaries.push_back(std::move(summary));
    }

    // Summaries without an end time sort last and the rest sort newest first; ties keep first-seen
    // order because the sort is stable.
    std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
        if (!a.endedAt) return false;
        if (!b.endedAt) return true;
        return *a.endedAt > *b.endedAt;
    });
    return summaries;
}

boost::json::object SessionsListPayload::toJson() const {
    boost::json::array list;
    list.reserve(sessions.size());
    for (const auto& session : sessions) list.push_back(session.toJson());
    return boost::json::object{{"sessions", std::move(list)}};
}

boost::json::object SessionDetailPayload::toJson() const {
    boost::json::array records;
    records.reserve(requests.size());
    for (const auto& request : requests) records.push_back(request.toJson());
    boost::json::object o;
    o["summary"] = summary.toJson();
    o["requests"] = std::move(records);
    if (logs) o["logs"] = *logs;
    return o;
}

}  // namespace corvane
