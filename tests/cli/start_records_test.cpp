// What `corvane start` writes to the session journal for the requests it proxies.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "cli/daemon/pid_file.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"
#include "core/records/session_report_event.hpp"
#include "core/records/session_report_store.hpp"
#include "start_proxy_support.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::fileLines;
using testing::postChat;

// Read anew on each call, so it follows the variable as it stands then. The per-case homes below
// rely on this.
fs::path journalPath() { return std::getenv("CORVANE_SESSION_REPORT_PATH"); }

// True only for text that parses as a UUID and equals its upper-case form. A lower-case or
// otherwise non-canonical UUID fails.
bool isCanonicalUpperUuid(const std::string& text) {
    const auto parsed = Uuid::parse(text);
    return parsed && parsed->upper() == text;
}

struct AttributionCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool streamed;
    // Absent: the proxy's own source "cli" and its session, no role.
    std::optional<std::string> client;
    // Expected in lower case even though sentSession is sent in upper case.
    std::optional<std::string> session;
    // Absent when there is no attribution. The second case expects "lead" when the header is
    // missing.
    std::optional<std::string> role;
};

const std::string sentSession = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const std::string sentSessionLower = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A valid attribution records the client trimmed and lowercased (" Fernhold " becomes "fernhold"),
// the session lowercased, and the role, defaulting to lead. One bad part, such as an unknown
// client, a non-UUID session or an unknown role, drops the whole attribution in favour of the
// proxy's own.
std::vector<AttributionCase> attributionCases() {
    return {
        {"headers with a role",
         {{"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", sentSession}, {"X-Corvane-Role", "navigator"}},
         false, "wayloft", sentSessionLower, "navigator"},
        {"headers without a role take lead, any letter case",
         {{"x-corvane-client", " Fernhold "}, {"x-corvane-session-id", sentSession}},
         false, "fernhold", sentSessionLower, "lead"},
        {"streamed with headers",
         {{"X-Corvane-Client", "ziroz-adava"}, {"X-Corvane-Session-ID", sentSession}, {"X-Corvane-Role", "lead"}},
         true, "ziroz-adava", sentSessionLower, "lead"},
        {"no headers", {}, false, std::nullopt, std::nullopt, std::nullopt},
        {"streamed without headers", {}, true, std::nullopt, std::nullopt, std::nullopt},
        {"unknown client", {{"X-Corvane-Client", "someone"}, {"X-Corvane-Session-ID", sentSession}},
         false, std::nullopt, std::nullopt, std::nullopt},
        {"session that is not a UUID", {{"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", "abc"}},
         false, std::nullopt, std::nullopt, std::nullopt},
        {"unknown role", {{"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", sentSession},
                          {"X-Corvane-Role", "boss"}},
         false, std::nullopt, std::nullopt, std::nullopt},
    };
}

// The provider starts every answer and then resets the connection.
void resetEveryAnswer(testing::FakeUpstream& upstream) {
    testing::FakeReply broken;
    broken.streamed = true;
    broken.ending = testing::FakeReply::Ending::reset;
    // Installed as the fallback, so every request gets a reply that starts to stream and then has
    // its connection reset.
    upstream.setFallback([broken](const testing::RecordedRequest&) { return broken; });
}

class StartRecordsTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

// The journal holds exactly one event: the proxy's own, for a failed exchange.
void expectOneFailureEvent(const std::vector<std::string>& lines, bool streamed) {
    // The file must hold exactly one line: the single failed exchange, and nothing else.
    ASSERT_EQ(lines.size(), 1u);
    const auto event = SessionReportEvent::decodeLine(lines.front());
    ASSERT_TRUE(event) << lines.front();
    EXPECT_EQ(event->source, "cli");
    EXPECT_TRUE(event->record.upstreamFailure.has_value()) << lines.front();
    EXPECT_EQ(event->record.wasStreaming, streamed);
}

TEST_F(StartRecordsTest, EachRequestAppendsOneAttributedEventBeforeItIsAnswered) {
    testing::FakeUpstream upstream;
    auto proxy = testing::startOllamaProxy(upstream.baseURL());
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();

    // Collects the sessions of unattributed events, to prove afterwards that they are all one
    // session.
    std::set<std::string> ownSessions;
    std::size_t expectedLines = 0;
    for (const auto& entry : attributionCases()) {
        SCOPED_TRACE(entry.name);
        const auto answer =
            postChat(proxy.port, entry.streamed ? testing::streamedChatRequestBody() : testing::chatRequestBody(),
                     entry.headers);
        ASSERT_EQ(answer.status, 200) << answer.body;
        // The event is written before the answer ends, so it is there now.
        const auto lines = fileLines(journalPath());
        // Incremented before the comparison, because every case must add exactly one line whatever
        // its attribution.
        ASSERT_EQ(lines.size(), ++expectedLines);
        const auto event = SessionReportEvent::decodeLine(lines.back());
        ASSERT_TRUE(event) << lines.back();
        EXPECT_EQ(event->schemaVersion, 2);
        if (entry.client) {
            EXPECT_EQ(event->source, *entry.client);
            EXPECT_EQ(event->sessionID, *entry.session);
            EXPECT_EQ(event->role, entry.role);
        } else {
            EXPECT_EQ(event->source, "cli");
            // The proxy's own session is recorded in canonical upper case, unlike attributed
            // sessions, which are lowercased.
            EXPECT_TRUE(isCanonicalUpperUuid(event->sessionID)) << event->sessionID;
            EXPECT_EQ(event->role, std::nullopt);
            ownSessions.insert(event->sessionID);
        }
        const auto& record = event->record;
        EXPECT_EQ(record.path, "/v1/chat/completions");
        EXPECT_EQ(record.model, "fake-model");
        EXPECT_EQ(record.providerIdentifier, "ollama");
        EXPECT_EQ(record.wasStreaming, entry.streamed);
        EXPECT_EQ(record.upstreamFailure, std::nullopt);
        if (entry.streamed) {
            EXPECT_EQ(record.streamOutcome, "completed");
        } else {
            EXPECT_EQ(record.promptTokens, 12);
            EXPECT_EQ(record.completionTokens, 34);
        }
    }
    // Every request without a valid attribution went to the proxy's one session.
    EXPECT_EQ(ownSessions.size(), 1u);
    EXPECT_EQ(proxy.process->terminate(), 0);
}

TEST_F(StartRecordsTest, UpstreamFailureIsAnsweredBeforeItIsRecorded) {
    // Each mode gets a fresh home and a fresh fake provider, so its journal starts empty and the
    // only possible event is this failure.
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "buffered");
        testing::TempHome caseHome;
        testing::FakeUpstream upstream;
        resetEveryAnswer(upstream);
        auto proxy = testing::startOllamaProxy(upstream.baseURL());
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();

        testing::RawResponse answer;
        {
            // While the journal is locked no event can be written; the answer still comes.
            fs::create_directories(journalPath().parent_path());
            // The lock is held for this block. The answer must still arrive while the proxy cannot
            // write its event.
            files::FileLock lock(SessionReportStore::lockURL(journalPath()));
            answer = postChat(proxy.port, streamed ? testing::streamedChatRequestBody() : testing::chatRequestBody());
            EXPECT_TRUE(fileLines(journalPath()).empty());
        }
        // The reset upstream connection reaches the client as a server error of 500 or above.
        EXPECT_GE(answer.status, 500) << answer.body;

        std::vector<std::string> lines;
        // Polls for up to 500 × 20 ms, about ten seconds, for the event the proxy writes once the
        // lock is released at the end of the block above.
        for (int attempt = 0; attempt < 500 && lines.empty(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lines = fileLines(journalPath());
        }
        expectOneFailureEvent(lines, streamed);
        EXPECT_EQ(proxy.process->terminate(), 0);
    }
}

TEST_F(StartRecordsTest, EventStillQueuedWhenTheProxyIsStoppedIsWritten) {
    // A buffered request stopped with SIGTERM and a streamed request stopped with SIGINT, so each
    // signal and each reply mode is covered once.
    const std::pair<bool, int> cases[] = {{false, SIGTERM}, {true, SIGINT}};
    for (const auto& [streamed, signal] : cases) {
        SCOPED_TRACE(std::string(streamed ? "streamed, " : "buffered, ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        testing::TempHome caseHome;
        testing::FakeUpstream upstream;
        resetEveryAnswer(upstream);
        auto proxy = testing::startOllamaProxy(upstream.baseURL());
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
        // The pid file exists while the proxy runs. The end of the case requires it to be removed.
        ASSERT_TRUE(fs::exists(PidFile::pidFilePath()));

        {
            // The answer comes while the journal is locked, so its event is still waiting when
            // the signal arrives; the lock is let go only once the proxy no longer accepts.
            fs::create_directories(journalPath().parent_path());
            files::FileLock lock(SessionReportStore::lockURL(journalPath()));
            const auto answer =
                postChat(proxy.port, streamed ? testing::streamedChatRequestBody() : testing::chatRequestBody());
            EXPECT_GE(answer.status, 500) << answer.body;
            ASSERT_EQ(::kill(proxy.process->pid(), signal), 0);
            // Waits until the proxy refuses connections, so it has stopped accepting before the
            // lock is released and its event is still queued.
            ASSERT_TRUE(testing::waitUntilRefused(proxy.port));
            // Still nothing, because the lock is held.
            EXPECT_TRUE(fileLines(journalPath()).empty());
        }

        // Already signalled (a second signal would end it at once): it ends once the record is out.
        EXPECT_EQ(proxy.process->waitExit(std::chrono::seconds(10)), 0);
        const auto lines = fileLines(journalPath());
        expectOneFailureEvent(lines, streamed);
        // A clean exit after the queued write also removes the pid file.
        EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    }
}

// Valid events of another program, filling the journal to just under `bytes`.
std::size_t fillJournal(const fs::path& journal, std::uint64_t bytes) {
    fs::create_directories(journal.parent_path());
    // Opening without append truncates any earlier journal, so the returned count is the number of
    // lines in the file.
    std::ofstream out(journal, std::ios::binary);
    std::uint64_t written = 0;
    std::size_t count = 0;
    for (;;) {
        SessionReportEvent event;
        event.id = Uuid::random();
        event.source = "filler";
        event.sessionID = "filler-session";
        event.record.model = "filler-model";
        event.record.path = "/v1/chat/completions";
        const auto line = event.encodedLine() + "\n";
        // Stops before a line that would pass the limit. If every line is L bytes long, the result
        // is bytes / L lines, rounded down, and all of them are whole.
        if (written + line.size() > bytes) break;
        out << line;
        written += line.size();
        ++count;
    }
    return count;
}

TEST_F(StartRecordsTest, TwoProxiesWritingAtOnceLeaveWholeLinesAndRotateAtTheLimit) {
    testing::FakeUpstream upstream(4);
    const auto journal = journalPath();
    // Close enough to the limit that the requests below make the journal rotate.
    const auto fillers = fillJournal(journal, SessionReportStore::maximumFileBytes - 6000);

    const std::vector<std::string> clients{"wayloft", "fernhold"};
    std::vector<testing::StartedProxy> proxies;
    // Different config homes make the two proxies separate instances. Both still write to the one
    // journal named by the environment.
    for (const auto& name : {"config-a", "config-b"}) {
        proxies.push_back(testing::startOllamaProxy(upstream.baseURL(),
                                                    {{"XDG_CONFIG_HOME", (home.root() / name).string()}}));
        ASSERT_TRUE(proxies.back().running()) << proxies.back().firstLine << proxies.back().process->errorText();
    }

    constexpr int threadsPerProxy = 4;
    // 2 proxies × 4 threads × 8 requests gives 64 requests.
    constexpr int requestsPerThread = 8;
    std::mutex guard;
    std::map<std::string, std::string> sentSessions;  // session (lower case) -> client
    std::vector<int> statuses;
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < proxies.size(); ++p) {
        for (int t = 0; t < threadsPerProxy; ++t) {
            // p and t are captured by value, because the loop variables change before the threads
            // run. The rest is shared through guard.
            threads.emplace_back([&, p, t] {
                for (int r = 0; r < requestsPerThread; ++r) {
                    // The first request of each thread goes without attribution.
                    const bool anonymous = r == 0;
                    // A fresh random session per request makes every attributed session unique, so
                    // a duplicate in the journal means a doubled line.
                    const auto session = Uuid::random();
                    std::vector<std::pair<std::string, std::string>> headers;
                    if (!anonymous) {
                        headers = {{"X-Corvane-Client", clients[p]}, {"X-Corvane-Session-ID", session.upper()}};
                    }
                    // Odd r sends streamed requests and even r sends buffered ones, mixing both
                    // kinds of writes in the same race.
                    const bool streamed = r % 2 == 1;
                    const auto answer = postChat(
                        proxies[p].port, streamed ? testing::streamedChatRequestBody() : testing::chatRequestBody(),
                        headers);
                    // The shared containers are touched only under the lock. Anonymous sessions
                    // stay out of sentSessions because they are recorded under the proxy's own
                    // session instead.
                    std::lock_guard lock(guard);
                    statuses.push_back(answer.status);
                    if (!anonymous) sentSessions[session.lower()] = clients[p];
                }
            });
        }
    }
    for (auto& thread : threads) thread.join();
    for (int status : statuses) EXPECT_EQ(status, 200);
    const std::size_t total = proxies.size() * threadsPerProxy * requestsPerThread;
    ASSERT_EQ(statuses.size(), total);
    // The proxies are stopped before the journal is read, so the counts below are final.
    for (auto& proxy : proxies) EXPECT_EQ(proxy.process->terminate(), 0);

    // The journal rotated once, and no file passes the limit.
    const auto archives = SessionReportStore::archiveURLs(journal);
    // The filler leaves about 6000 bytes of room, so the 64 new events must cause exactly one
    // rotation.
    ASSERT_EQ(archives.size(), 1u);
    std::size_t lineCount = 0;
    for (const auto& file : SessionReportStore::journalFiles(journal)) {
        EXPECT_LE(fs::file_size(file), SessionReportStore::maximumFileBytes) << file;
        for (const auto& line : fileLines(file)) {
            ++lineCount;
            ASSERT_TRUE(SessionReportEvent::decodeLine(line)) << file << ": " << line;
        }
        // Every file ends with a whole line.
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        // The last byte of each file must be a line feed, so no write was cut off in the middle of
        // a line.
        in.seekg(-1, std::ios::end);
        EXPECT_EQ(in.get(), '\n') << file;
    }
    // Lines across all journal files must equal the fillers plus one per request: none lost, none
    // doubled by the rotation.
    EXPECT_EQ(lineCount, fillers + total);

    // Every request is there once, attributed to its sender; each proxy's own session once.
    std::map<std::string, std::string> recorded;
    std::map<std::string, int> ownSessions;
    std::size_t fillerEvents = 0;
    for (const auto& event : SessionReportStore::readEvents(journal)) {
        if (event.source == "filler") {
            ++fillerEvents;
        } else if (event.source == "cli") {
            ++ownSessions[event.sessionID];
        } else {
            // emplace returns false for a session already seen, which would mean a request was
            // recorded twice.
            EXPECT_TRUE(recorded.emplace(event.sessionID, event.source).second) << event.sessionID;
        }
    }
    EXPECT_EQ(fillerEvents, fillers);
    // Every attributed request appears with its sender's client, keyed by its lower-case session.
    EXPECT_EQ(recorded, sentSessions);
    EXPECT_EQ(ownSessions.size(), proxies.size());
    // Each proxy's one own session holds that proxy's 4 anonymous requests.
    for (const auto& [session, count] : ownSessions) EXPECT_EQ(count, threadsPerProxy) << session;
}

}  // namespace
}  // namespace corvane
