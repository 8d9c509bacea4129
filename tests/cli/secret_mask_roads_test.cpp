// The same hostile lines through every road that shows or keeps a text that may quote a secret:
// command failures, MCP tool errors, the proxy log as `corvane logs` shows it, the agent's
// launch journal and the upstream errors relayed to clients. Not one secret comes out.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/mcp/tool_result.hpp"
#include "cli/support/command_failure.hpp"
#include "core/agent_runtime/agent_launch_telemetry.hpp"
#include "core/contract/agent_envelope.hpp"
#include "core/engine/sse_framing.hpp"
#include "core/format/json.hpp"
#include "core/records/log_reader.hpp"
#include "core/upstream/upstream_failure.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// Every text a JSON document holds, one a line, as a reader of it would see them.
void collectStrings(const boost::json::value& value, std::string& out) {
    if (value.is_string()) out += std::string(value.get_string()) + "\n";
    if (value.is_array())
        for (const auto& element : value.get_array()) collectStrings(element, out);
    if (value.is_object())
        for (const auto& member : value.get_object()) collectStrings(member.value(), out);
}

std::string stringsOf(const std::string& document) {
    std::string out;
    for (const auto& line : testing::lines(document)) collectStrings(json::parse(line), out);
    return out;
}

// Each secret is spelled "SECRET..."; what stands around it must survive.
struct HostileLine {
    std::string text;
    std::string kept;
};

const std::vector<HostileLine>& hostileLines() {
    static const std::vector<HostileLine> lines = {
        {"upstream http://user:SECRET10pw@127.0.0.1:1/v1 failed", "@127.0.0.1:1/v1 failed"},
        {"override http://user:SECRET/pw@10.0.0.1/v1", "http://user:"},
        {"override http://user:SECRET?pw@10.0.0.1/v1", "@10.0.0.1/v1"},
        {"override http://user:SECRET#pw@10.0.0.1/v1", "@10.0.0.1/v1"},
        {"override http://user:SECRET pw@10.0.0.1/v1", "@10.0.0.1/v1"},
        {"api-key: SECRETa1", "api-key:"},
        {"sent X-Api-Key: SECRETa2 twice", "twice"},
        {"x-goog-api-key: SECRETa3", "x-goog-api-key:"},
        {"Authorization: Bearer SECRETa4", "Authorization:"},
        {"proxy said bearer SECRETa5", "proxy said"},
        {"OPENAI_API_KEY: SECRETa6", "OPENAI_API_KEY:"},
        {"GROQ_API_KEY=SECRETa7 was refused", "was refused"},
        {"INPUT_OUTPUT_LOGGING_KEY=SECRETa8", "INPUT_OUTPUT_LOGGING_KEY="},
        {R"({"x-api-key":["SECRETj1"]})", "x-api-key"},
        {R"({"LITELLM_MASTER_KEY":"SECRETj2"})", "LITELLM_MASTER_KEY"},
        {R"({"error":{"type":"invalid_request"},"api_key": "sk-SECRETj3"})", "invalid_request"},
        {R"({"apiKey":"SECRETj4"})", "apiKey"},
        {R"({"ANTHROPIC_AUTH_TOKEN": "SECRETj5 with \"quotes\" inside", "model": "m"})", R"("model": "m")"},
    };
    return lines;
}

class SecretMaskRoadsTest : public ::testing::Test {
protected:
    testing::TempHome home;

    std::string throughLogs(const std::string& line) {
        const auto log = home.root() / "proxy.log";
        testing::writeRaw(log, "before\n" + line + "\n");
        const auto lines = LogReader::tail(log, 1, true);
        return lines.empty() ? "<nothing>" : lines.front();
    }

    std::string throughLaunchJournal(const std::string& line) {
        const auto journal = home.root() / "agent-launches.ndjson";
        fs::remove(journal);
        AgentLaunchTelemetryEvent event;
        event.name = "launcher_failed";
        event.detail = "E2-DAEMON: " + line;
        event.upstreamLabel = line;
        AgentLaunchTelemetry::record(event, journal);
        return stringsOf(testing::readAll(journal));
    }
};

TEST_F(SecretMaskRoadsTest, NoRoadLetsASecretThrough) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> roads = {
        {"command failure", [](const std::string& line) { return failureText(CLIFailure("E050", line, line)); }},
        {"command failure as JSON",
         [](const std::string& line) {
             return stringsOf(AgentJSON::encode(failureEnvelope(CLIFailure("E050", line, line), "start")));
         }},
        {"MCP tool error",
         [](const std::string& line) {
             const auto result = mcp::toolError("proxy_start", "E050", line, line);
             return stringsOf(result.texts.at(0)) + result.texts.at(1);
         }},
        {"logs", [this](const std::string& line) { return throughLogs(line); }},
        {"agent launch journal", [this](const std::string& line) { return throughLaunchJournal(line); }},
        {"upstream error reply",
         [](const std::string& line) {
             return UpstreamFailureClassifier::classify(401, line).userMessage("OpenAI", "http://127.0.0.1:1/v1",
                                                                                false, std::nullopt);
         }},
        {"upstream stream error", [](const std::string& line) { return StreamErrorEvent::upstreamFailureMessage(line); }},
        {"unreachable upstream",
         [](const std::string& line) {
             UpstreamFailureReport report;
             report.failure.kind = UpstreamFailure::Kind::serverUnreachable;
             return report.userMessage("OpenAI", line, false, std::nullopt);
         }},
    };
    for (const auto& [road, pass] : roads) {
        for (const auto& line : hostileLines()) {
            const auto shown = pass(line.text);
            EXPECT_EQ(shown.find("SECRET"), std::string::npos) << road << ": " << line.text << "\n -> " << shown;
            EXPECT_NE(shown.find(line.kept), std::string::npos) << road << ": " << line.text << "\n -> " << shown;
        }
    }
}

}  // namespace
}  // namespace corvane::cli
