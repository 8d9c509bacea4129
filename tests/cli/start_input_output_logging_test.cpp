// The encrypted input/output log written by `corvane start`, with and without a Secret Service.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/session_report_event.hpp"
#include "core/records/session_report_store.hpp"
#include "start_proxy_support.hpp"
#include "support/child_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/process_runner.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::fileLines;
using testing::postChat;

// Absolute path of the libsecret command-line tool; the helpers below run it directly to read and
// write the log key.
constexpr const char* secretTool = "/usr/bin/secret-tool";
// Given in upper case on purpose: the streamed exchange in the first test expects the record to
// hold this session ID in lower case.
const std::string attributedSession = "9A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

// Writes the logging settings where the proxy reads them, creating the folder first so that the
// write cannot fail on a fresh home.
void writeSettings(const testing::TempHome& home, const std::string& json) {
    const auto folder = home.configDir() / "input-output-logging";
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json") << json;
}

// Builds a settings document with logging and the CLI switch on, one-hour retention and no
// external storage; only the two record flags vary between calls.
std::string settings(bool recordInputs, bool recordOutputs) {
    return std::string(R"({"enabled":true,"recordInputs":)") + (recordInputs ? "true" : "false") +
           R"(,"recordOutputs":)" + (recordOutputs ? "true" : "false") +
           R"(,"cliEnabled":true,"retention":"oneHour","externalStorageEnabled":false})";
}

// The log key as the Secret Service holds it (Base64 of 32 bytes), or empty.
std::string storedKeyText(const std::string& busAddress) {
    // The tool is pointed at the test's own bus through the environment, so the machine's keyring
    // is never touched.
    testing::ProcessOptions options;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    auto result = testing::runProcess(secretTool, {"lookup", "service", "corvane", "account", "INPUT_OUTPUT_LOGGING_KEY"},
                                      options);
    // A non-zero status means no key is stored (or the lookup failed), and both are reported as an
    // empty string.
    if (result.status != 0) return {};
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) result.out.pop_back();
    return result.out;
}

// Stores the log key in the Secret Service as another program would; empty, or why it failed.
std::string storeKey(const std::string& busAddress, const std::string& key) {
    testing::ProcessOptions options;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", busAddress}};
    // The key is fed to the tool on standard input as Base64, the same form storedKeyText reads
    // back.
    options.input = base64::encode(key);
    const auto stored = testing::runProcess(
        secretTool, {"store", "--label=corvane", "service", "corvane", "account", "INPUT_OUTPUT_LOGGING_KEY"}, options);
    // An empty result means success, so callers can assert equality with "" and see the tool's
    // error text on failure.
    return stored.status == 0 ? std::string() : "secret-tool failed: " + stored.err;
}

// Opens one line of the log with OpenSSL: Base64 of nonce (12), ciphertext, tag (16).
std::optional<std::string> openLine(const std::string& line, const std::string& key) {
    // Layout check: 12 nonce bytes plus 16 tag bytes make 28, the least a line can hold; a
    // 100-byte line leaves 72 bytes of ciphertext. A key that is not 32 bytes cannot serve
    // AES-256.
    const auto bytes = base64::decode(line);
    if (!bytes || bytes->size() < 28 || key.size() != 32) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    const int cipherBytes = static_cast<int>(bytes->size() - 28);
    std::string tag = bytes->substr(bytes->size() - 16);
    // Sized with 16 spare bytes beyond the ciphertext so the final call has room to write, then
    // trimmed to what was actually produced.
    std::string plain(static_cast<std::size_t>(cipherBytes) + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    int finalWritten = 0;
    // The nonce length is set before the key and nonce are given, and the tag is set before the
    // final call; the final call returns 1 only if the tag matches, so a wrong key or a damaged
    // line yields nullopt.
    const bool opened =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           data) == 1 &&
        EVP_DecryptUpdate(context.get(), out, &written, data + 12, cipherBytes) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), out + written, &finalWritten) == 1;
    if (!opened) return std::nullopt;
    plain.resize(static_cast<std::size_t>(written + finalWritten));
    return plain;
}

// Throws instead of returning empty, so a line that does not open fails the test at the point of
// use.
boost::json::object openedRecord(const std::string& line, const std::string& key) {
    const auto plain = openLine(line, key);
    if (!plain) throw std::runtime_error("the line does not open with the stored key");
    return json::parse(*plain).as_object();
}

// Every file under `root` that holds `needle`.
std::vector<std::string> filesContaining(const fs::path& root, const std::string& needle) {
    std::vector<std::string> found;
    std::error_code error;
    // The error_code overloads keep an unreadable directory from throwing; the walk simply stops
    // at the first error.
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (error) break;
        // Directories, sockets and similar entries are skipped, and files that cannot be read
        // count as not containing the needle.
        if (!it->is_regular_file(error)) continue;
        auto contents = testing::fileBytes(it->path());
        if (contents && contents->find(needle) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

// A non-string value is turned into a marked text, so an equality check against expected text
// fails and shows the value.
std::string textOf(const boost::json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : "<not text: " + json::write(value) + ">";
}

// The journal location comes from the environment variable set for the test run, the same path the
// proxy writes to.
fs::path journalPath() { return std::getenv("CORVANE_SESSION_REPORT_PATH"); }

// Polls every 20 ms for up to 500 attempts (about 10 seconds) until the journal holds `count`
// lines, then returns whatever it holds.
std::vector<std::string> waitForJournalLines(std::size_t count) {
    auto lines = fileLines(journalPath());
    for (int attempt = 0; attempt < 500 && lines.size() < count; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = fileLines(journalPath());
    }
    return lines;
}

class StartInputOutputLoggingTest : public ::testing::Test {
protected:
    // Gives the proxy the chosen bus (or none) and a private runtime directory; owner-only
    // permissions (0700) are what the XDG base directory rules require of that directory.
    std::map<std::string, std::optional<std::string>> proxyEnvironment(const std::optional<std::string>& bus) {
        const auto runtime = home.root() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // No bus of the machine can be found through XDG_RUNTIME_DIR.
        return {{"DBUS_SESSION_BUS_ADDRESS", bus},
                {"XDG_RUNTIME_DIR", runtime.string()},
                {"CORVANE_SECRETS_DIR", std::nullopt}};
    }

    // Each test gets a fresh home and a fake upstream, so logs, journals and keys never carry over
    // between tests.
    testing::TempHome home;
    testing::FakeUpstream upstream;
};

// The tests that need a Secret Service of their own: they skip where none can run.
class StartInputOutputLoggingKeyringTest : public StartInputOutputLoggingTest {
protected:
    void SetUp() override {
        // Skips rather than fails when the programs a private Secret Service needs are absent, but
        // a missing secret-tool is an error.
        if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
        ASSERT_TRUE(fs::exists(secretTool)) << "secret-tool is needed (scripts/setup installs libsecret-tools)";
        // The session lives in an optional so that it is started only after the checks above have
        // passed.
        session.emplace(home.root() / "bus");
    }

    // Logging switched on, with `key` already in the Secret Service as another program put it.
    void enableLoggingWithKey(const std::string& key) {
        writeSettings(home, settings(true, true));
        // storeKey returns "" on success, so a failure stops the test with the tool's error text.
        ASSERT_EQ(storeKey(session->address(), key), "");
    }

    std::optional<testing::SecretServiceSession> session;
};

// Walks one proxy through logged exchanges, a settings change, an injected expired record and an
// upstream failure, then restarts it to check pruning and that the key is kept.
TEST_F(StartInputOutputLoggingKeyringTest, WithASecretServiceEachExchangeAppendsOneLineThatOpensWithTheStoredKey) {
    writeSettings(home, settings(true, true));
    const auto environment = proxyEnvironment(session->address());
    const auto logFile = InputOutputLogStore::defaultURL();
    // The log sits under the data directory, not the config directory, as an encrypted JSON-lines
    // file.
    EXPECT_EQ(logFile, home.dataDir() / "Corvane" / "input-output-logging" / "records.jsonl.enc");

    auto proxy = testing::startOllamaProxy(upstream.baseURL(), environment);
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    // The recorder was prepared at start: the key exists before the first exchange.
    const auto keyText = storedKeyText(session->address());
    const auto key = base64::decode(keyText);
    ASSERT_TRUE(key && key->size() == 32) << keyText;
    // The key is created at start, but the log file only on the first logged exchange.
    EXPECT_FALSE(fs::exists(logFile));

    // One buffered exchange: one line, written before the answer.
    const auto first = postChat(proxy.port, testing::chatRequestBody());
    ASSERT_EQ(first.status, 200) << first.body;
    auto lines = fileLines(logFile);
    ASSERT_EQ(lines.size(), 1u);
    // The log is readable and writable by its owner alone (0600).
    EXPECT_EQ(fs::status(logFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto journal = fileLines(journalPath());
    ASSERT_EQ(journal.size(), 1u);
    // The journal event supplies the proxy's own session ID, which the record is checked against.
    const auto event = SessionReportEvent::decodeLine(journal.front());
    ASSERT_TRUE(event);

    const auto record = openedRecord(lines[0], *key);
    EXPECT_EQ(record.at("schemaVersion"), 2);
    EXPECT_EQ(record.at("source"), "cli");
    EXPECT_EQ(textOf(record.at("sessionID")), event->sessionID);  // the proxy's own session, as in the journal
    EXPECT_EQ(record.at("path"), "/v1/chat/completions");
    EXPECT_EQ(record.at("model"), "fake-model");
    EXPECT_EQ(record.at("provider"), "ollama");
    EXPECT_EQ(record.at("wasStreaming"), false);
    EXPECT_EQ(record.at("statusCode"), 200);
    EXPECT_EQ(record.at("deleteOnQuit"), false);
    EXPECT_TRUE(record.contains("retentionExpiresAt"));
    EXPECT_EQ(record.at("input").at("encoding"), "utf8");
    EXPECT_EQ(textOf(record.at("input").at("text")), testing::chatRequestBody());
    EXPECT_EQ(textOf(record.at("output").at("text")), first.body);
    // The store's own reader agrees with OpenSSL.
    InputOutputLogStore reader(logFile, *key);
    const auto stored = reader.readRecords();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].toJson(), record);

    // The settings are read for every exchange: outputs are left out now.
    writeSettings(home, settings(true, false));
    // The client and session headers attribute the exchange: the record takes its source and
    // session from them instead of from the proxy.
    const auto second = postChat(proxy.port, testing::streamedChatRequestBody(),
                                 {{"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", attributedSession}});
    ASSERT_EQ(second.status, 200) << second.body;
    lines = fileLines(logFile);
    ASSERT_EQ(lines.size(), 2u);
    const auto streamed = openedRecord(lines[1], *key);
    EXPECT_EQ(streamed.at("source"), "wayloft");
    // The upper-case ID sent in the header is recorded in lower case.
    EXPECT_EQ(streamed.at("sessionID"), "9a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
    EXPECT_EQ(streamed.at("wasStreaming"), true);
    EXPECT_EQ(streamed.at("streamOutcome"), "completed");
    EXPECT_EQ(textOf(streamed.at("input").at("text")), testing::streamedChatRequestBody());
    // With recordOutputs false the record has no output field at all, not an empty one.
    EXPECT_FALSE(streamed.contains("output"));

    // An expired record appears; this process pruned at its first exchange, so it stays for now.
    InputOutputLogRecord expired;
    expired.id = Uuid::random();
    expired.timestamp = dates::now() - std::chrono::hours(3);
    expired.retentionExpiresAt = dates::now() - std::chrono::hours(2);
    expired.source = "cli";
    expired.path = "/v1/chat/completions";
    expired.model = "old-model";
    expired.provider = "ollama";
    reader.append(expired);
    writeSettings(home, settings(true, true));
    ASSERT_EQ(postChat(proxy.port, testing::chatRequestBody()).status, 200);
    // Two earlier lines, the expired one and this exchange make 4: the expired record survives
    // because this process already pruned at its first exchange.
    ASSERT_EQ(fileLines(logFile).size(), 4u);

    // An upstream failure is answered and recorded, never logged.
    testing::FakeReply broken;
    broken.streamed = true;
    broken.ending = testing::FakeReply::Ending::reset;
    upstream.enqueue(broken);
    EXPECT_GE(postChat(proxy.port, testing::chatRequestBody()).status, 500);
    // Three successful exchanges and this failure make 4 journal events; the failure's event is
    // marked as an upstream failure.
    const auto afterFailure = waitForJournalLines(4);
    ASSERT_EQ(afterFailure.size(), 4u);
    const auto failureEvent = SessionReportEvent::decodeLine(afterFailure.back());
    ASSERT_TRUE(failureEvent && failureEvent->record.upstreamFailure) << afterFailure.back();
    ASSERT_EQ(postChat(proxy.port, testing::chatRequestBody()).status, 200);
    lines = fileLines(logFile);
    // 4 lines plus the exchange after the failure make 5, so the failed exchange added no line.
    ASSERT_EQ(lines.size(), 5u);
    std::size_t succeeded = 0;
    for (const auto& line : lines) {
        const auto opened = openedRecord(line, *key);
        if (opened.contains("statusCode") && opened.at("statusCode") == 200) ++succeeded;
    }
    // Of the 5 lines, the expired record has no status code, leaving 4 with status 200.
    EXPECT_EQ(succeeded, 4u);
    EXPECT_EQ(proxy.process->terminate(), 0);

    // A new process prunes at its first exchange and keeps the same key.
    auto again = testing::startOllamaProxy(upstream.baseURL(), environment);
    ASSERT_TRUE(again.running()) << again.firstLine << again.process->errorText();
    EXPECT_EQ(storedKeyText(session->address()), keyText);
    ASSERT_EQ(postChat(again.port, testing::chatRequestBody()).status, 200);
    const auto kept = InputOutputLogStore(logFile, *key).readRecords();
    // The restart pruned the one expired record and logged one new exchange, so 5 lines become 5
    // records again.
    EXPECT_EQ(kept.size(), 5u);
    for (const auto& record : kept) EXPECT_NE(record.id, expired.id);
    EXPECT_EQ(again.process->terminate(), 0);

    // The key lives in the keyring alone.
    EXPECT_TRUE(filesContaining(home.root(), keyText).empty());
}

// A streamed exchange whose upstream breaks is still in flight when SIGTERM arrives; the proxy
// must finish logging and journaling it before exiting.
TEST_F(StartInputOutputLoggingKeyringTest, ExchangeStillBeingWrittenWhenTheProxyIsStoppedIsLogged) {
    writeSettings(home, settings(true, true));
    // The stream breaks after one piece: the client gets an error event, then the proxy
    // records the exchange and logs it.
    testing::FakeReply broken = testing::FakeReply::eventStream({testing::chatChunkLine("fake-model", "partial")});
    broken.ending = testing::FakeReply::Ending::reset;
    // Every request gets the same broken stream: one piece, then a reset.
    upstream.setFallback([broken](const testing::RecordedRequest&) { return broken; });
    auto proxy = testing::startOllamaProxy(upstream.baseURL(), proxyEnvironment(session->address()));
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    const auto key = base64::decode(storedKeyText(session->address()));
    ASSERT_TRUE(key && key->size() == 32);
    const auto logFile = InputOutputLogStore::defaultURL();

    {
        // With the journal locked the record waits (its log entry is written before it).
        fs::create_directories(journalPath().parent_path());
        // Holding the journal lock makes the proxy wait before its journal write; the log line is
        // written earlier, so the order of the two writes is observable.
        files::FileLock lock(SessionReportStore::lockURL(journalPath()));
        testing::RawConnection connection(proxy.port);
        connection.send(testing::httpRequest("POST", "/v1/chat/completions",
                                             {{"Host", "127.0.0.1:" + std::to_string(proxy.port)},
                                              {"Content-Type", "application/json"}},
                                             testing::streamedChatRequestBody()));
        std::string received;
        // Reads in 200 ms steps, at most 100 times, until the error event for the broken stream
        // reaches the client.
        for (int attempt = 0; attempt < 100 && received.find("upstream_stream_error") == std::string::npos;
             ++attempt) {
            received += connection.readAtLeast(1, std::chrono::milliseconds(200));
        }
        ASSERT_NE(received.find("upstream_stream_error"), std::string::npos) << received;
        ASSERT_EQ(::kill(proxy.process->pid(), SIGTERM), 0);
        // The listener closes once the signal is handled, but the process stays alive while the
        // journal write waits on the lock.
        ASSERT_TRUE(testing::waitUntilRefused(proxy.port));
        // Nothing can be journaled while this scope holds the lock; the lock is released when the
        // scope ends.
        EXPECT_TRUE(fileLines(journalPath()).empty());
    }

    // Already signalled (a second signal would end it at once): it ends once the record is out.
    EXPECT_EQ(proxy.process->waitExit(std::chrono::seconds(10)), 0);
    // Once the lock is free, the pending exchange is journaled exactly once and the process exits
    // with status 0.
    ASSERT_EQ(fileLines(journalPath()).size(), 1u);
    const auto lines = fileLines(logFile);
    ASSERT_EQ(lines.size(), 1u);
    const auto record = openedRecord(lines.front(), *key);
    EXPECT_EQ(record.at("wasStreaming"), true);
    EXPECT_EQ(textOf(record.at("input").at("text")), testing::streamedChatRequestBody());
}

// Settings are read for each exchange, so switching logging on while the proxy runs needs no
// restart.
TEST_F(StartInputOutputLoggingKeyringTest, LoggingSwitchedOnWhileTheProxyRunsLogsTheVeryNextExchange) {
    auto proxy = testing::startOllamaProxy(upstream.baseURL(), proxyEnvironment(session->address()));
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    const auto logFile = InputOutputLogStore::defaultURL();

    ASSERT_EQ(postChat(proxy.port, testing::chatRequestBody()).status, 200);
    EXPECT_FALSE(fs::exists(logFile)) << "logging is off";
    writeSettings(home, settings(true, true));
    const auto answer = postChat(proxy.port, testing::chatRequestBody());
    ASSERT_EQ(answer.status, 200);
    const auto lines = fileLines(logFile);
    ASSERT_EQ(lines.size(), 1u);
    // The key is read after the exchanges, so this only shows that a key exists by the time the
    // logged exchange is written.
    const auto key = base64::decode(storedKeyText(session->address()));
    ASSERT_TRUE(key && key->size() == 32);
    EXPECT_EQ(textOf(openedRecord(lines[0], *key).at("output").at("text")), answer.body);
    EXPECT_EQ(proxy.process->terminate(), 0);
}

// Kills the proxy at a random moment during many concurrent streams and checks that every exchange
// in the journal also appears in the log.
TEST_F(StartInputOutputLoggingKeyringTest, AfterSigkillEveryExchangeInTheJournalIsInTheLog) {
    // The key is put in the keyring before start, so the proxy must use it rather than create one.
    const std::string key(32, '\x5a');
    enableLoggingWithKey(key);
    // enableLoggingWithKey reports failure with ASSERT, which only leaves that helper; this check
    // stops the test itself.
    if (HasFatalFailure()) return;
    const auto logFile = InputOutputLogStore::defaultURL();
    // A log that already holds several hundred lines: rewriting it takes a while.
    constexpr std::size_t earlier = 600;
    {
        InputOutputLogStore store(logFile, key);
        for (std::size_t index = 0; index < earlier; ++index) {
            InputOutputLogRecord r;
            r.id = Uuid::random();
            r.timestamp = dates::now();
            r.retentionExpiresAt = dates::now() + std::chrono::hours(1);
            r.source = "cli";
            r.path = "/v1/chat/completions";
            r.model = "earlier";
            r.provider = "ollama";
            // 600 records with 20000-byte outputs make a large log, so any rewrite of it is slow
            // enough for a kill to land in the middle.
            r.output = InputOutputLogContent::utf8(std::string(20000, 'e'));
            store.append(r);
        }
    }
    // Streams of different lengths, so that they end all through the run.
    std::atomic<int> served{0};
    // Each request gets 1 to 12 pieces (the 0th request 1, the 11th 12, the 12th 1 again), paced
    // by 30 ms, so streams end at different times.
    upstream.setFallback([&served](const testing::RecordedRequest&) {
        std::vector<std::string> pieces(static_cast<std::size_t>(1 + served++ % 12), "piece");
        return testing::FakeReply::eventStream(testing::chatStreamLines("fake-model", pieces),
                                               std::chrono::milliseconds(30));
    });

    // The seed comes from the clock and is printed through SCOPED_TRACE, so a failing kill moment
    // can be replayed.
    const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::size_t journaled = 0;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto proxy = testing::startOllamaProxy(upstream.baseURL(), proxyEnvironment(session->address()));
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
        const auto journalBefore = fileLines(journalPath()).size();
        std::vector<std::unique_ptr<testing::RawConnection>> streams;
        // 200 streamed exchanges are opened at once, each with its own random session ID, which is
        // how journal events are matched to log records.
        for (int index = 0; index < 200; ++index) {
            auto connection = std::make_unique<testing::RawConnection>(proxy.port);
            connection->send(testing::httpRequest(
                "POST", "/v1/chat/completions",
                {{"Host", "127.0.0.1:" + std::to_string(proxy.port)},
                 {"Content-Type", "application/json"},
                 {"X-Corvane-Client", "wayloft"},
                 {"X-Corvane-Session-ID", Uuid::random().lower()}},
                testing::streamedChatRequestBody()));
            streams.push_back(std::move(connection));
        }
        // A random moment once exchanges have begun to end, however slow the machine is today.
        for (int attempt = 0; attempt < 4000 && fileLines(journalPath()).size() == journalBefore; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 550)(random)));
        ASSERT_EQ(::kill(proxy.process->pid(), SIGKILL), 0);
        // Reaps the killed process; its status is not checked because SIGKILL decides it.
        proxy.process->terminate();
        // Closing the client connections after the kill keeps them from being part of the shutdown
        // being tested.
        streams.clear();

        std::set<std::string> logged;
        // Reads the log as the kill left it, taking only the records that decode.
        const auto records = InputOutputLogStore(logFile, key).readDecodableRecords();
        for (const auto& record : records)
            if (record.sessionID) logged.insert(*record.sessionID);
        // The earlier records must all survive a kill, whatever rewrite was under way.
        EXPECT_GE(records.size(), earlier);
        std::size_t missing = 0;
        // The journal grows across runs and is read in full each run, so events are counted again
        // per run; only a total above zero is checked.
        for (const auto& event : SessionReportStore::readEvents(journalPath())) {
            ++journaled;
            if (!logged.contains(event.sessionID)) ++missing;
        }
        EXPECT_EQ(missing, 0u) << "exchanges in the journal but not in the input/output log";
    }
    EXPECT_GT(journaled, 0u) << "no exchange ended before the kills";
}

// Start-up cannot reach the key store while it is paused; the proxy must keep serving and begin
// logging with the stored key once the store answers.
TEST_F(StartInputOutputLoggingKeyringTest, AKeyStoreStalledWhileTheProxyStartsIsUsedOnceItAnswersAgain) {
    const std::string key(32, '\x3c');
    enableLoggingWithKey(key);
    if (HasFatalFailure()) return;
    const auto logFile = InputOutputLogStore::defaultURL();

    // Pausing before start and resuming right after makes the proxy's start-up lookup stall.
    session->pauseKeyring();
    auto proxy = testing::startOllamaProxy(upstream.baseURL(), proxyEnvironment(session->address()));
    session->resumeKeyring();
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    // Exchanges go on being served; once the key store is asked again, the next one is logged.
    std::size_t exchanges = 0;
    // Posts exchanges, up to 60 seconds, pausing 250 ms between them, until the log file appears.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(logFile) && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_EQ(postChat(proxy.port, testing::chatRequestBody()).status, 200);
        ++exchanges;
        if (!fs::exists(logFile)) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Exactly one line: the exchange that first found the key; those before it went unlogged.
    ASSERT_EQ(fileLines(logFile).size(), 1u) << "no exchange was logged after the key store came back";
    ASSERT_EQ(postChat(proxy.port, testing::chatRequestBody()).status, 200);
    ++exchanges;
    const auto lines = fileLines(logFile);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(openedRecord(line, key).at("statusCode"), 200);
    // Unlogged exchanges are still journaled, so the journal holds every exchange.
    EXPECT_EQ(waitForJournalLines(exchanges).size(), exchanges);
    EXPECT_EQ(storedKeyText(session->address()), base64::encode(key)) << "the key was never replaced";
    EXPECT_EQ(proxy.process->terminate(), 0);

    const auto errors = proxy.process->errorText();
    EXPECT_NE(errors.find("Warning: input/output logging is on, but its key store is unavailable"), std::string::npos)
        << errors;
    // The two logged exchanges are subtracted: with 5 exchanges, 3 went unlogged and the message
    // reads "(exchanges not logged since the last warning: 3)".
    const auto unlogged = exchanges - 2;
    const std::string resumed = unlogged == 0 ? "Input/output logging works again.\n"
                                              : "Input/output logging works again (exchanges not logged since the "
                                                "last warning: " + std::to_string(unlogged) + ").\n";
    EXPECT_NE(errors.find(resumed), std::string::npos) << errors;
}

// Runs with no bus at all (false) and with a bus that has no keyring (true).
class WithoutSecretService : public StartInputOutputLoggingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutSecretService, NothingIsLoggedAndNoKeyIsStored) {
    const bool withBus = GetParam();
    std::unique_ptr<testing::SecretServiceSession> bus;
    if (withBus) {
        if (auto missing = testing::SecretServiceSession::missingProgram(false))
            GTEST_SKIP() << *missing << " is not installed";
        // The second argument false starts the bus without a keyring, matching the check passed to
        // missingProgram just above.
        bus = std::make_unique<testing::SecretServiceSession>(home.root() / "bus", false);
    }
    writeSettings(home, settings(true, true));
    auto proxy = testing::startOllamaProxy(upstream.baseURL(),
                                           proxyEnvironment(bus ? std::optional(bus->address()) : std::nullopt));
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();

    // Every exchange is served and recorded; later exchanges retry the recorder and still find no key.
    for (std::size_t exchange = 1; exchange <= 3; ++exchange) {
        const auto answer = postChat(proxy.port, testing::chatRequestBody());
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(fileLines(journalPath()).size(), exchange);
    }
    EXPECT_EQ(proxy.process->terminate(), 0);
    // Logging is on but cannot work: said once, however many exchanges went unlogged.
    const auto errors = proxy.process->errorText();
    const std::string warning = "Warning: input/output logging is on, but its key store is unavailable";
    const auto first = errors.find(warning);
    EXPECT_NE(first, std::string::npos) << errors;
    // A second search starting past the first match must find nothing: the warning appears once.
    EXPECT_EQ(errors.find(warning, first + 1), std::string::npos) << errors;

    EXPECT_FALSE(fs::exists(InputOutputLogStore::defaultURL()));
    // The key's account name appears in no file, so no key was written to disk as a fallback.
    EXPECT_TRUE(filesContaining(home.root(), "INPUT_OUTPUT_LOGGING_KEY").empty());
    // Either secrets file may be absent; when one exists it must not mention the logging key.
    for (const auto& secrets : {home.configDir() / "secrets.json", home.secretsDir() / "secrets.json"}) {
        const auto contents = testing::fileBytes(secrets);
        if (contents) {
            EXPECT_EQ(contents->find("INPUT_OUTPUT"), std::string::npos) << *contents;
        }
    }
}

// Names the two cases so their results read as NoBus and BusWithoutKeyring.
INSTANTIATE_TEST_SUITE_P(BusOrNot, WithoutSecretService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BusWithoutKeyring" : "NoBus"; });

// An earlier exchange's record, due to expire `expiresIn` from now.
InputOutputLogRecord earlierRecord(const std::string& model, std::chrono::seconds expiresIn, std::string output) {
    // Timestamped now, with retention relative to now: a negative `expiresIn` makes a record that
    // is already expired.
    InputOutputLogRecord r;
    r.id = Uuid::random();
    r.timestamp = dates::now();
    r.retentionExpiresAt = dates::now() + expiresIn;
    r.source = "cli";
    r.path = "/v1/chat/completions";
    r.model = model;
    r.provider = "ollama";
    r.output = InputOutputLogContent::utf8(std::move(output));
    return r;
}

// How a running proxy is stopped: `corvane start` by SIGTERM, `corvane serve --mcp` (its proxy
// started by a tool call) by the end of its input. Both leave through _exit.
enum class Stop { sigtermOfStart, endOfInputOfServeMcp };

// Runs the same prune test for each way a proxy can be stopped.
class StoppedDuringAPrune : public StartInputOutputLoggingKeyringTest, public ::testing::WithParamInterface<Stop> {};

// The first prune of a proxy runs at once, beside its first exchanges; a stop while it copies the
// log must not leave that copy (expired records included) beside the log.
TEST_P(StoppedDuringAPrune, NoCopyOfTheLogIsLeftBehind) {
    const std::string key(32, '\x3c');
    enableLoggingWithKey(key);
    if (HasFatalFailure()) return;
    // About 120 MB, every other record expired: copying it takes a while.
    const auto logFile = InputOutputLogStore::defaultURL();
    // 600 records of 150000 bytes are 90 MB of output; Base64 adds a third, about 120 MB.
    constexpr std::size_t records = 600;
    {
        InputOutputLogStore store(logFile, key);
        for (std::size_t index = 0; index < records; ++index) {
            // Odd indexes expire an hour from now and are kept; even indexes expired an hour ago,
            // so a finished prune keeps exactly half.
            const auto hour = std::chrono::hours(index % 2 ? 1 : -1);
            store.append(earlierRecord(index % 2 ? "kept" : "expired", hour,
                                       std::string(150000, static_cast<char>('a' + index % 26))));
        }
    }
    // Counts the prune's temporary copies, found by their name prefix beside the log.
    auto copies = [&] {
        std::size_t found = 0;
        for (const auto& entry : fs::directory_iterator(logFile.parent_path()))
            if (entry.path().filename().string().starts_with(".records.jsonl.enc.tmp-")) ++found;
        return found;
    };
    // Polls every 1 ms for up to 30000 attempts (about 30 seconds) and is true only if exactly one
    // copy exists when polling stops.
    auto waitForTheCopy = [&] {
        for (int attempt = 0; attempt < 30000 && copies() == 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return copies() == 1;
    };

    auto environment = proxyEnvironment(session->address());
    if (GetParam() == Stop::sigtermOfStart) {
        auto proxy = testing::startOllamaProxy(upstream.baseURL(), environment);
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
        ASSERT_TRUE(waitForTheCopy()) << "the prune never began";
        ASSERT_EQ(::kill(proxy.process->pid(), SIGTERM), 0);
        // SIGTERM is sent while the copy exists; the proxy must remove it and still exit with
        // status 0.
        EXPECT_EQ(proxy.process->waitExit(std::chrono::seconds(60)), 0) << proxy.process->errorText();
    } else {
        // std::map::emplace does not replace a name that is already present, so only names the
        // environment lacks are added.
        for (auto& [name, value] : testing::withoutProviderKeys()) environment.emplace(name, value);
        int input[2];
        // O_CLOEXEC keeps other processes from inheriting the pipe; the parent closes its read end
        // after the spawn so that closing the writer ends the child's input.
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        files::Descriptor writer(input[1]);
        const files::Descriptor nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        const int pid = testing::spawnProcess({CORVANE_BINARY, "serve", "--mcp"},
                                              {.input = input[0], .output = nothing.get(), .environment = environment});
        ::close(input[0]);
        // Initializes the MCP session, then calls the proxy_start tool with port 0 and the fake
        // upstream, which starts a proxy and with it the first prune.
        files::writeAll(writer.get(),
                        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                        "\n"
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"proxy_start","arguments":)"
                        R"({"provider":"ollama","model":"fake-model","port":0,"url":")" + upstream.baseURL() + "\"}}}\n");
        const bool began = waitForTheCopy();
        // Closing the write end is the end of input that stops serve --mcp.
        writer.closeNow();
        EXPECT_EQ(testing::waitProcessFor(pid, std::chrono::seconds(60)), 0);
        // Checked after the child is waited for, so a missing copy does not leave the child
        // running.
        ASSERT_TRUE(began) << "the prune never began";
    }
    EXPECT_EQ(copies(), 0u) << "a copy of the log was left behind";

    // Stopped part-way, the log is as it was; finished first, it holds the records still due.
    const auto kept = InputOutputLogStore(logFile, key).readRecords();
    // Either the prune was cut short and all 600 records remain, or it finished and the 300 still
    // due remain.
    EXPECT_TRUE(kept.size() == records || kept.size() == records / 2) << kept.size();
}

// Names the two stop cases StartBySigterm and ServeMcpByEndOfInput.
INSTANTIATE_TEST_SUITE_P(Stops, StoppedDuringAPrune, ::testing::Values(Stop::sigtermOfStart, Stop::endOfInputOfServeMcp),
                         [](const auto& info) { return info.param == Stop::sigtermOfStart ? "StartBySigterm" : "ServeMcpByEndOfInput"; });

}  // namespace
}  // namespace corvane
