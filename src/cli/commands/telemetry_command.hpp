#pragma once
#include <boost/json/object.hpp>
#include <filesystem>
#include <string>

#include "cli/command.hpp"
#include "core/format/dates.hpp"
#include "core/records/request_attribution.hpp"

namespace corvane::cli {

// `corvane telemetry --client <client> --session-id <uuid> [--json]`: the attributed usage of
// one client session as one bare JSON object. The harness prints it to its own user unchanged,
// so its keys, types and writer settings are a format shared between programs.
void registerTelemetryCommand(CLI::App& parent, CommandContext& context);

// The report of that client and session from the journal (and its archives) at `journal`.
// Throws the journal's read error.
boost::json::object telemetryReport(const std::filesystem::path& journal, const RequestAttribution& attribution,
                                    dates::TimePoint now);
// The report as printed: sorted keys, slashes escaped, no line break. Throws json::WriteError.
std::string telemetryReportLine(const boost::json::object& report);

}  // namespace corvane::cli
