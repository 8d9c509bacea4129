/*
 * Checks AgentStreamTrace: which requests get a trace, the JSON line a trace writes, and how
 * append treats the file. In the first test, make gives a trace only for the "ziroz-adava" client,
 * and each trace has its own request id. The test calls waitForWrites before reading the trace
 * file back. The other tests cover append starting the file over once it has grown past the limit,
 * append not writing through a symbolic link, and which failure event name an exception maps to.
 */
#include "core/engine/agent_stream_trace.hpp"
#include "core/platform/files.hpp"
#include "core/upstream/upstream_client.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace corvane;

std::optional<RequestAttribution> attribution(const std::string& client, const std::string& session) {
    // validated may return nullopt; it is given no third value here.
    return RequestAttribution::validated(client, session, std::nullopt);
}

TEST(AgentStreamTrace, OnlyTheXcodeAgentIsTraced) {
    corvane::testing::TempHome home;
    const std::string session = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    // make returned nothing for "wayloft", for "fernhold" and for no attribution.
    EXPECT_FALSE(AgentStreamTrace::make(AgentStreamTrace::Engine::cli, attribution("wayloft", session), 4000));
    EXPECT_FALSE(AgentStreamTrace::make(AgentStreamTrace::Engine::cli, attribution("fernhold", session), 4000));
    EXPECT_FALSE(AgentStreamTrace::make(AgentStreamTrace::Engine::cli, std::nullopt, 4000));
    auto first = AgentStreamTrace::make(AgentStreamTrace::Engine::cli, attribution("ziroz-adava", session), 4000);
    auto second = AgentStreamTrace::make(AgentStreamTrace::Engine::cli, attribution("ziroz-adava", session), 4000);
    ASSERT_TRUE(first && second);
    // Each request id is 32 lowercase hexadecimal characters, and two traces made with identical
    // input still get different ids.
    EXPECT_EQ(first->requestID().size(), 32u);
    EXPECT_EQ(first->requestID().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first->requestID(), second->requestID());

    first->record("stream_started");
    AgentStreamTrace::waitForWrites();
    // Engine cli selects stream-cli.jsonl under the temporary home's .corvane/diagnostics folder.
    auto file = home.root() / "home" / ".corvane" / "diagnostics" / "stream-cli.jsonl";
    auto text = corvane::testing::fileBytes(file);
    ASSERT_TRUE(text);
    auto line = boost::json::parse(text->substr(0, text->find('\n'))).as_object();
    EXPECT_EQ(line.at("event"), "stream_started");
    EXPECT_EQ(line.at("schemaVersion").as_int64(), 1);
    EXPECT_EQ(line.at("engine"), "cli");
    // The session id was given in upper case and is written lower-cased.
    EXPECT_EQ(line.at("sessionID"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(line.at("correlationID").as_string(), first->requestID());
    EXPECT_EQ(line.at("port").as_int64(), 4000);
    // Only the owner may read and write the file; every other permission bit is clear.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AgentStreamTrace, TheFileStartsOverAtAMegabyteAndNeverFollowsALink) {
    corvane::testing::TempHome home;
    auto folder = home.root() / "trace";
    std::filesystem::create_directories(folder);
    auto file = folder / "stream-cli.jsonl";
    {
        std::ofstream out(file);
        // 999,998 x's plus a newline make a file of 999,999 bytes.
        out << std::string(999998, 'x') << '\n';
    }
    AgentStreamTrace::append(file, "one\n");
    // The first append still lands, because the file is under the limit: 999,999 + 4 = 1,000,003
    // bytes.
    EXPECT_EQ(std::filesystem::file_size(file), 1000003u);
    AgentStreamTrace::append(file, "two\n");
    // The file is now past the limit, so this append starts it over and it holds only "two\n".
    EXPECT_EQ(corvane::testing::fileBytes(file), "two\n");

    auto target = folder / "elsewhere";
    { std::ofstream out(target); }
    auto link = folder / "stream-gui.jsonl";
    // A link named like a trace file points at an empty regular file; appending through the link
    // must leave that target at zero bytes.
    std::filesystem::create_symlink(target, link);
    AgentStreamTrace::append(link, "three\n");
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(AgentStreamTrace, FailureEventNamesATimeout) {
    auto timeout = std::make_exception_ptr(
        UpstreamClient::TransportError(UpstreamClient::TransportErrorCode::timedOut, "timed out"));
    auto lost = std::make_exception_ptr(
        UpstreamClient::TransportError(UpstreamClient::TransportErrorCode::networkConnectionLost, "lost"));
    // Only the timedOut transport code maps to "stream_timeout". Other transport codes, and
    // exceptions that are not TransportError at all, map to "stream_transport_error".
    EXPECT_EQ(AgentStreamTrace::failureEvent(timeout), "stream_timeout");
    EXPECT_EQ(AgentStreamTrace::failureEvent(lost), "stream_transport_error");
    EXPECT_EQ(AgentStreamTrace::failureEvent(std::make_exception_ptr(std::runtime_error("x"))),
              "stream_transport_error");
}

}  // namespace
