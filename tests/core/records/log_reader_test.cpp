#include "core/records/log_reader.hpp"

#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class LogReaderTest : public ::testing::Test {
protected:
    testing::TempHome home;
    fs::path log = home.root() / "proxy.log";

    void write(const std::string& bytes) { std::ofstream(log, std::ios::binary) << bytes; }
};

TEST_F(LogReaderTest, DefaultLocationIsTheSharedProxyLog) {
    EXPECT_EQ(LogReader::defaultLogURL(), fs::path("/tmp/corvane_builtin_proxy.log"));
}

TEST_F(LogReaderTest, TailKeepsTheLastNonEmptyLinesInOrder) {
    write("one\n\n\ntwo\n   \nthree\nfour");
    EXPECT_EQ(LogReader::tail(log, 3, false), (Lines{"   ", "three", "four"}));
    EXPECT_EQ(LogReader::tail(log, 100, false), (Lines{"one", "two", "   ", "three", "four"}));
    EXPECT_EQ(LogReader::tail(log, 1, false), (Lines{"four"}));
    EXPECT_TRUE(LogReader::tail(log, 0, false).empty());
    EXPECT_TRUE(LogReader::tail(log, -3, false).empty());
}

TEST_F(LogReaderTest, UnreadableLogsGiveNothing) {
    EXPECT_TRUE(LogReader::tail(log, 10, false).empty()) << "missing";
    write("fine\nbad \xC3\x28 byte\n");
    EXPECT_TRUE(LogReader::tail(log, 10, false).empty()) << "invalid UTF-8";
    write("fine\n");
    const auto link = home.root() / "link.log";
    fs::create_symlink(log, link);
    EXPECT_TRUE(LogReader::tail(link, 10, false).empty()) << "a link is not followed";
    EXPECT_TRUE(LogReader::tail(home.root(), 10, false).empty()) << "a folder";
}

// The name of each credential stays as it was written; only its value goes.
TEST_F(LogReaderTest, RedactionMasksCredentialsInAnyCase) {
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"upstream said Bearer sk-live-123 ok", "upstream said Bearer [REDACTED] ok"},
        {"lower bearer sk-live-123", "lower bearer [REDACTED]"},
        {"shout BEARER sk-live-123", "shout BEARER [REDACTED]"},
        {"two spaces Bearer  sk-live-123", "two spaces Bearer  [REDACTED]"},
        {"quoted \"Bearer sk-live-123\" end", "quoted \"Bearer [REDACTED]\" end"},
        {"GET /v1?api_key=abc123&model=x", "GET /v1?api_key=[REDACTED]&model=x"},
        {"GET /v1?API_KEY=abc123&model=x", "GET /v1?API_KEY=[REDACTED]&model=x"},
        {"Authorization: Bearer sk-live-123", "Authorization: [REDACTED]"},
        {"authorization: Basic dXNlcjpwYXNz", "authorization: [REDACTED]"},
        {"AUTHORIZATION:secret-without-space", "AUTHORIZATION:[REDACTED]"},
        {"x-api-key: sk-ant-123", "x-api-key: [REDACTED]"},
        {"headers X-Api-Key:sk-ant-123 more", "headers X-Api-Key:[REDACTED] more"},
        {R"(body {"api_key":"sk-1","model":"m"})", R"(body {"api_key":"[REDACTED]","model":"m"})"},
        {R"({"API_KEY" : "a\"b", "n":1})", R"({"API_KEY" : "[REDACTED]", "n":1})"},
        {R"({"x-api-key": "sk-ant-123"})", R"({"x-api-key": "[REDACTED]"})"},
        {R"({"api_key_hint":"visible","model":"api_key"})", R"({"api_key_hint":"visible","model":"api_key"})"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogReader::redact(c.line), c.expected) << c.line;
}

TEST_F(LogReaderTest, TailRedactsWhenAsked) {
    write("start\nsending bearer abc.def\nAuthorization: Bearer abc\n");
    EXPECT_EQ(LogReader::tail(log, 2, true), (Lines{"sending bearer [REDACTED]", "Authorization: [REDACTED]"}));
    EXPECT_EQ(LogReader::tail(log, 1, false), (Lines{"Authorization: Bearer abc"}));
}

TEST_F(LogReaderTest, HugeLogIsReadFromItsEndOnly) {
    {
        std::ofstream out(log, std::ios::binary);
        const std::string filler(1023, 'x');
        for (std::uint64_t written = 0; written <= LogReader::maximumReadBytes; written += 1024) out << filler << '\n';
        out << "the last line\n";
    }
    const auto lines = LogReader::tail(log, 2, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 1023u) << "no cut line at the start of the window";
    EXPECT_EQ(lines[1], "the last line");
}

// A smaller window (a batch answer's share) reads the end of the log only: the line it cuts is
// older than the others and left out, unless it is the newest; then its end shows, marked.
TEST_F(LogReaderTest, AWindowLeavesOutTheLineItCutsUnlessNoOtherFollows) {
    const std::string bytes = "old\nmiddle\nnew caf\xC3\xA9\n";  // 24 bytes
    write(bytes);
    struct Case {
        std::uint64_t window;
        Lines lines;
        bool unread;
    };
    const Case cases[] = {
        {1024, {"old", "middle", "new caf\xC3\xA9"}, false},
        {bytes.size(), {"old", "middle", "new caf\xC3\xA9"}, false},
        {bytes.size() - 4, {"middle", "new caf\xC3\xA9"}, true},  // begins at a line: nothing cut
        {bytes.size() - 6, {"new caf\xC3\xA9"}, true},
        {7, {"\u2026 caf\xC3\xA9"}, true},
        {3, {"\u2026\xC3\xA9"}, true},
        {2, {"\u2026"}, true},  // inside the last character: none of it
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.window);
        bool unread = !each.unread;
        EXPECT_EQ(LogReader::tail(log, 10, false, each.window, &unread), each.lines);
        EXPECT_EQ(unread, each.unread);
    }
}

}  // namespace
}  // namespace corvane
