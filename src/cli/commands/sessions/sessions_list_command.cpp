/*
 * Implements `sessions list`: reads the journal through recordedEvents, where a read failure warns
 * on standard error and lists nothing. It builds one summary per session and prints them as a JSON
 * envelope or one text line each. With no sessions the text form prints a single notice, while
 * JSON still emits an envelope with an empty list.
 */
#include "cli/commands/sessions/sessions_list_command.hpp"

#include <CLI/App.hpp>

#include <memory>
#include <ostream>
#include <string>

#include "cli/commands/sessions/sessions_support.hpp"
#include "cli/support/command_failure.hpp"
#include "core/contract/session_payloads.hpp"

namespace corvane::cli {
namespace {

// Example: id abc, source cli, 1 request, 120 tokens and no start time gives "abc  [cli]  1
// request  120 tokens  no timestamp". Any count other than 1, including 0, takes the plural.
std::string summaryLine(const SessionSummaryPayload& summary) {
    std::string line = summary.id + "  [" + summary.source + "]  " + std::to_string(summary.requestCount) + " request";
    if (summary.requestCount != 1) line += "s";
    line += "  " + std::to_string(summary.totalTokens) + " tokens  ";
    line += summary.startedAt ? dates::iso8601(*summary.startedAt) : "no timestamp";
    return line;
}

void runList(bool json, CommandContext& context) {
    const auto summaries = SessionSummaryPayload::build(recordedEvents(context));
    if (json) {
        printEnvelope(AgentEnvelope::forCommand("sessions list", SessionsListPayload{summaries}.toJson()), context);
        return;
    }
    if (summaries.empty()) {
        context.out << "No recorded sessions yet.\n" << std::flush;
        return;
    }
    // Lines are collected into one string so the output is written and flushed once.
    std::string text;
    for (const auto& summary : summaries) text += summaryLine(summary) + "\n";
    context.out << text << std::flush;
}

}  // namespace

void registerSessionsListCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("list", "List recorded proxy sessions (request counts, token totals, time range).");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] { runList(*json, context); });
}

}  // namespace corvane::cli
