// `wlft doctor` through the built wlft, a recording corvane and a loopback stand-in for the
// proxy on the port the route status names.
#include "fake_corvane.hpp"
#include "json_output.hpp"
#include "loopback_probe_server.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

namespace wayloft {
namespace {

using corvane::testing::ProcessResult;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using testing::FakeCorvane;
using testing::LoopbackProbeServer;
namespace fs = std::filesystem;

// A text member as a string, so it compares with built texts.
std::string textOf(const boost::json::value& value) {
    // Non-string values are shown as a marker containing their JSON instead of going through
    // `get_string`, so a wrong type shows up as a readable mismatch rather than an exception.
    return value.is_string() ? std::string(value.get_string()) : "<not text: " + boost::json::serialize(value) + ">";
}

// A minimal completion body with one choice. The live-probe case expects it to be reported as
// "available".
const std::string kChoices = R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})";

class DoctorCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // wlft is pointed at the recording corvane, any inherited opencode override is cleared,
        // and TMPDIR is set to a dedicated empty directory. Later checks search that directory for
        // leftover files.
        home.setEnv("WLFT_CORVANE_PATH", corvane.path().string());
        home.setEnv("WLFT_OPENCODE_PATH", std::nullopt);
        fs::create_directories(temporary());
        home.setEnv("TMPDIR", temporary().string());
    }

    ProcessResult wlft(const std::vector<std::string>& arguments) { return runProcess(WLFT_BINARY, arguments); }
    void routeOnPort(int port) {
        // The fake corvane answers route-status with this port. The endpoint reported by doctor
        // and the live probe target are both expected to use it.
        corvane.reply("route-status", "{\"reachable\":true,\"port\":" + std::to_string(port) + "}");
    }
    fs::path temporary() const { return home.root() / "tmp"; }
    fs::path root() const { return home.root() / "wayloft" / ".wayloft"; }

    TempHome home;
    FakeCorvane corvane{home.root() / "bin"};
};

TEST_F(DoctorCommandTest, StructuralReportWithACompatibleProgram) {
    routeOnPort(4321);
    auto result = wlft({"doctor", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto record = testing::outputObject(result);
    EXPECT_EQ(record.at("corvane_contract_ready"), true);
    EXPECT_EQ(record.at("inference_status"), "unverified");
    EXPECT_EQ(record.at("ready"), false);
    // Without an opencode override, no engine is found, so the report is not structurally ready.
    EXPECT_EQ(record.at("structural_ready"), false);  // no engine here
    EXPECT_EQ(record.at("opencode_ready"), false);
    EXPECT_EQ(record.at("opencode_override"), nullptr);
    EXPECT_EQ(record.at("endpoint"), "http://127.0.0.1:4321/v1");
    EXPECT_EQ(textOf(record.at("corvane_path")), corvane.path().string());
    EXPECT_EQ(record.at("corvane_version"), "1.20.0");
    EXPECT_EQ(record.at("product"), "Wayloft");
    EXPECT_EQ(record.at("wayloft"), "0.8.4");
    EXPECT_EQ(record.at("engine"), "opencode");
    EXPECT_EQ(textOf(record.at("root")), root().string());
    EXPECT_EQ(textOf(record.at("skills_path")), (root() / "skills").string());
    EXPECT_EQ(record.at("skills_installed"), 0);
    EXPECT_EQ(textOf(record.at("expected_stable_path")), (home.root() / "wayloft/.corvane/bin/corvane").string());
    // The override folder is the only store once it is set, credential or not.
    EXPECT_EQ(record.at("local_credential_source"), "secrets_directory");
    EXPECT_EQ(record.at("distribution").at("ownership"), "missing");
    EXPECT_FALSE(record.contains("inference_error"));
    // The report must have exactly 18 members. The text form expects 18 lines, so adding a member
    // means changing both counts.
    EXPECT_EQ(record.size(), 18u);
    // The map form: pretty, sorted, "\/".
    EXPECT_TRUE(result.out.starts_with("{\n  \"corvane_contract_ready\" : true,\n")) << result.out;
    EXPECT_NE(result.out.find("\"endpoint\" : \"http:\\/\\/127.0.0.1:4321\\/v1\""), std::string::npos);

    // With an engine named by the override and two skills in the library.
    home.setEnv("WLFT_OPENCODE_PATH", "/nowhere/opencode");
    // Once CORVANE_SECRETS_DIR is unset, the credential source is expected to be "unavailable".
    home.setEnv("CORVANE_SECRETS_DIR", std::nullopt);
    for (const char* name : {"alpha", "beta"}) writeRaw(root() / "skills" / name / "SKILL.md", "---\n---\n");
    record = testing::outputObject(wlft({"doctor", "--json"}));
    // The override path does not exist, yet the engine is reported ready, so an override is
    // accepted without checking the file.
    EXPECT_EQ(record.at("opencode_ready"), true);
    EXPECT_EQ(record.at("opencode_override"), "/nowhere/opencode");
    EXPECT_EQ(record.at("structural_ready"), true);
    EXPECT_EQ(record.at("ready"), false);
    EXPECT_EQ(record.at("skills_installed"), 2);
    EXPECT_EQ(record.at("local_credential_source"), "unavailable");
}

TEST_F(DoctorCommandTest, AnUnreadableRouteStatusGivesTheStandingPort) {
    for (const auto& [out, status] : std::vector<std::pair<std::string, int>>{
             {"route is down\n", 1}, {"not json", 0}, {R"({"port":"4100"})", 0}, {R"({"port":70000})", 0}}) {
        SCOPED_TRACE(out);
        corvane.reply("route-status", out, status);
        auto result = wlft({"doctor", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(testing::outputObject(result).at("endpoint"), "http://127.0.0.1:4000/v1");
    }
}

TEST_F(DoctorCommandTest, LiveProbeOnTheRoutesPort) {
    // The secrets file provides the key that the probe must send as its bearer token.
    writeRaw(home.secretsDir() / "secrets.json", R"({"LITELLM_MASTER_KEY":"local-secret"})");
    struct Case {
        int status;
        std::string body;
        std::string inference;
        std::optional<std::string> errorPrefix;
        int exit;
    };
    // A 200 reply with choices counts as available and exits 0. A 200 reply without choices, or a
    // 500 reply, counts as unavailable and exits 2, with an error starting with the given prefix.
    const Case cases[] = {
        {200, kChoices, "available", std::nullopt, 0},
        {200, R"({"id":"chatcmpl-1"})", "unavailable", "Live completion probe returned no choices", 2},
        {500, R"({"error":{"message":"upstream down"}})", "unavailable", "Live completion probe failed: ", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LoopbackProbeServer server(c.status, c.body);
        routeOnPort(server.port());
        auto result = wlft({"doctor", "--live", "--json"});
        EXPECT_EQ(result.status, c.exit) << result.err;
        EXPECT_EQ(result.err, "");
        auto record = testing::outputObject(result);
        EXPECT_EQ(textOf(record.at("inference_status")), c.inference);
        EXPECT_EQ(record.at("local_credential_source"), "secrets_directory");
        EXPECT_EQ(textOf(record.at("endpoint")), "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
        if (c.errorPrefix) {
            ASSERT_TRUE(record.contains("inference_error"));
            EXPECT_TRUE(std::string(record.at("inference_error").as_string()).starts_with(*c.errorPrefix));
        } else {
            EXPECT_FALSE(record.contains("inference_error"));
        }
        auto request = server.request();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.headers["authorization"], "Bearer local-secret");
        EXPECT_EQ(request.headers["x-corvane-client"], "wayloft-doctor");
        // After each probe the temporary directory must be empty again, so nothing the probe wrote
        // there is left behind.
        EXPECT_TRUE(fs::is_empty(temporary()));
    }
}

// Ended by a signal while the proxy keeps it waiting, the probe leaves its credential in no file.
TEST_F(DoctorCommandTest, ALiveProbeKilledWhileItWaitsLeavesNoCredentialBehind) {
    // The secret is distinctive, so a search for it in temporary files cannot match unrelated
    // text.
    const std::string secret = "probe-secret-4f1c";
    writeRaw(home.secretsDir() / "secrets.json", R"({"LITELLM_MASTER_KEY":")" + secret + R"("})");
    for (const int signal : {SIGTERM, SIGKILL, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        // A status of 0 with an empty body means the server never replies, which keeps wlft
        // waiting inside the probe.
        LoopbackProbeServer server(0, "");  // answers nothing
        routeOnPort(server.port());
        const int pid = corvane::testing::startProcess({WLFT_BINARY, "doctor", "--live", "--json"});
        // The signal is sent only after the request has arrived, so it lands while the probe is
        // waiting. `waiting` is asserted after the child is reaped, so the child is collected even
        // when the wait times out.
        const bool waiting = server.requestArrived(std::chrono::seconds(30));
        ::kill(pid, signal);
        // A run ended by a signal is expected to report 128 plus the signal number.
        EXPECT_EQ(corvane::testing::waitProcess(pid), 128 + signal);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(server.request().headers["authorization"], "Bearer " + secret);
        // Every regular file left anywhere under TMPDIR is searched for the secret.
        for (const auto& entry : fs::recursive_directory_iterator(temporary())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(readAll(entry.path()).find(secret), std::string::npos) << entry.path();
            }
        }
    }
}

TEST_F(DoctorCommandTest, WithoutACompatibleProgramTheReportEndsWithStatusTwo) {
    // Runs, but lacks a contract: found by the plain discovery only, and never probed.
    corvane.reply("capabilities", FakeCorvane::capabilitiesWithoutUsage);
    auto live = wlft({"doctor", "--live", "--json"});
    EXPECT_EQ(live.status, 2);
    EXPECT_EQ(live.err, "");
    auto record = testing::outputObject(live);
    EXPECT_EQ(record.at("corvane_contract_ready"), false);
    EXPECT_EQ(textOf(record.at("corvane_path")), corvane.path().string());
    EXPECT_EQ(record.at("inference_status"), "unverified");
    EXPECT_EQ(record.at("endpoint"), "http://127.0.0.1:4000/v1");
    for (const auto& call : corvane.calls()) EXPECT_FALSE(call.starts_with("route")) << call;

    // When the configured corvane path does not exist, both the path and the version are reported
    // as null, and the exit status is still 2.
    home.setEnv("WLFT_CORVANE_PATH", (home.root() / "missing").string());
    auto missing = wlft({"doctor", "--json"});
    EXPECT_EQ(missing.status, 2);
    record = testing::outputObject(missing);
    EXPECT_EQ(record.at("corvane_path"), nullptr);
    EXPECT_EQ(record.at("corvane_version"), nullptr);

    auto text = wlft({"doctor"});
    EXPECT_EQ(text.status, 2);
    // In the text form a null value is written as "<null>".
    EXPECT_NE(text.out.find("\ncorvane_path: <null>\n"), std::string::npos) << text.out;
}

TEST_F(DoctorCommandTest, TextFormIsSortedKeyValueLines) {
    routeOnPort(4555);
    auto result = wlft({"doctor"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = corvane::testing::lines(result.out);
    // The text form has one "key: value" line per report member in sorted order, so the index
    // checks below depend on that ordering. The nested distribution object is written as compact
    // JSON on a single line.
    ASSERT_EQ(lines.size(), 18u) << result.out;
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_EQ(lines[0], "corvane_contract_ready: true");
    EXPECT_EQ(lines[1], "corvane_path: " + corvane.path().string());
    EXPECT_EQ(lines[2], "corvane_version: 1.20.0");
    EXPECT_TRUE(lines[3].starts_with("distribution: {\"")) << lines[3];
    EXPECT_NE(lines[3].find("\"ownership\":\"missing\""), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "endpoint: http://127.0.0.1:4555/v1");
    EXPECT_EQ(lines[9], "opencode_override: <null>");
    EXPECT_EQ(lines[14], "skills_installed: 0");
}

}  // namespace
}  // namespace wayloft
