#include "core/records/input_output_logging_recorder.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/platform/keychain_secret_service.hpp"
#include "support/fake_keychain.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

using Retention = InputOutputLoggingRetention;
// The keychain account, under the service "corvane", that holds the base64-encoded log key.
const std::string account = "INPUT_OUTPUT_LOGGING_KEY";
const std::string proxySession = "PROXY-SESSION";

// Dereferences the parse result; every text passed here is a valid instant.
dates::TimePoint at(const char* text) { return *dates::parseIso8601(text); }

// The model has surrounding whitespace so tests can see it trimmed to "glm-5". The input body is 8
// bytes, and the output is marked truncated.
InputOutputLogEntry entry() {
    InputOutputLogEntry e;
    e.path = "/v1/messages";
    e.model = "  glm-5\n";
    e.provider = "zai";
    e.wasStreaming = true;
    e.statusCode = 200;
    e.startedAt = at("2026-03-01T12:00:00Z");
    e.inputBody = "{\"in\":1}";
    e.outputBody = "event: done";
    e.outputTruncated = true;
    e.streamOutcome = StreamOutcome::completed;
    return e;
}

class InputOutputLoggingRecorderTest : public ::testing::Test {
protected:
    // The exchanges here are dated in the past, where a prune would take them away: only the
    // test of pruning prunes (its own file).
    InputOutputLoggingRecorderTest() {
        // Records the current time as the last prune of the default log in the shared throttle.
        // The first exchange of each test therefore skips its prune for the throttle's 300
        // seconds.
        InputOutputLoggingRecorder::PruneThrottle::shared().shouldPrune(logURL.string(), dates::now());
    }
    // A prune started by a test ends before its home goes.
    ~InputOutputLoggingRecorderTest() override { InputOutputLoggingRecorder::waitForScheduledPrunes(); }

    // Members initialize in declaration order, so the temporary home exists before settings and
    // logURL compute default paths that depend on the home's environment.
    testing::TempHome home;
    std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
    InputOutputLoggingPreferencesStore settings{InputOutputLoggingPreferencesStore::defaultURL()};
    std::filesystem::path logURL = InputOutputLogStore::defaultURL();

    // Saves enabled settings with external storage off and no path; each call overwrites what was
    // saved before.
    void enable(bool inputs = true, bool outputs = true, Retention retention = Retention::twentyFourHoursDefault,
                bool cli = true) {
        settings.save({true, inputs, outputs, cli, retention, false, std::nullopt});
    }
    // Returns null when logging is not effective for the source. When it builds, it also makes the
    // key if none is stored, as the tests that call build only for that show.
    std::shared_ptr<InputOutputLoggingRecorder> build(const std::string& source = "cli") {
        return InputOutputLoggingRecorder::productionIfConfigured(source, proxySession, settings, keychain);
    }
    // Dereferences both the stored item and its decoding, so it may only be called once a valid
    // key exists.
    std::string storedKey() const { return *base64::decode(*keychain->stored("corvane", account)); }
    std::vector<InputOutputLogRecord> logged() { return InputOutputLogStore(logURL, storedKey()).readRecords(); }
    // Counts raw lines of the encrypted file, one per appended record, without decrypting
    // anything.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::ifstream in(logURL);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

// With no settings file, neither the direct build nor the cache asks the keychain, and no log
// folder is made.
TEST_F(InputOutputLoggingRecorderTest, WithoutSettingsNothingIsBuiltAndTheKeychainIsNotTouched) {
    EXPECT_EQ(build(), nullptr);
    EXPECT_EQ(keychain->calls(), 0);
    auto cache = InputOutputLoggerSessionCache::make(keychain);
    EXPECT_EQ(cache->prepare("cli", proxySession, settings), nullptr);
    EXPECT_EQ(keychain->calls(), 0);
    EXPECT_FALSE(std::filesystem::exists(logURL.parent_path()));
}

// One exchange gives one line, in a file readable by its owner only. Decrypting it gives a record
// that carries the proxy session, the trimmed model and an expiry of the start plus 86400 seconds.
TEST_F(InputOutputLoggingRecorderTest, OneExchangeAppendsOneLineThatDecryptsToTheRecord) {
    enable();
    const auto recorder = build();
    ASSERT_NE(recorder, nullptr);
    recorder->record(entry(), std::nullopt);
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(logURL.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto records = logged();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.schemaVersion, 2);
    EXPECT_EQ(r.timestamp, entry().startedAt);
    EXPECT_EQ(r.source, "cli");
    EXPECT_EQ(r.sessionID, proxySession);
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.model, "glm-5");
    EXPECT_EQ(r.provider, "zai");
    EXPECT_TRUE(r.wasStreaming);
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.retentionExpiresAt, at("2026-03-02T12:00:00Z"));
    EXPECT_FALSE(r.deleteOnQuit);
    EXPECT_EQ(r.input, InputOutputLogContent::utf8("{\"in\":1}"));
    EXPECT_EQ(r.output, InputOutputLogContent::utf8("event: done"));
    EXPECT_EQ(r.outputTruncated, true);
    EXPECT_EQ(r.streamOutcome, "completed");
}

TEST_F(InputOutputLoggingRecorderTest, BodiesAreKeptOnlyAsTheSettingsSay) {
    struct Case {
        bool inputs, outputs;
        bool expectInput, expectOutput;
    };
    // Each case overwrites the settings and builds a fresh recorder, so the last logged record is
    // the one this case wrote.
    for (const auto& c : {Case{true, false, true, false}, Case{false, true, false, true}, Case{true, true, true, true}}) {
        enable(c.inputs, c.outputs);
        build()->record(entry(), std::nullopt);
        const auto r = logged().back();
        EXPECT_EQ(r.input.has_value(), c.expectInput);
        EXPECT_EQ(r.output.has_value(), c.expectOutput);
        // A truncation flag is written only when the output body is kept.
        EXPECT_EQ(r.outputTruncated.has_value(), c.expectOutput) << "only written beside an output";
    }
    const auto count = logged().size();
    // Switched off after the recorder was built: the next exchange is not written.
    auto recorder = build();
    // Enabled but with neither body switched on is not effective. The recorder built before reads
    // the settings again at record time, so it writes nothing.
    enable(false, false);
    recorder->record(entry(), std::nullopt);
    EXPECT_EQ(logged().size(), count);
}

TEST_F(InputOutputLoggingRecorderTest, CliAndMcpNeedTheirSwitchOtherSourcesDoNot) {
    enable(true, true, Retention::twentyFourHoursDefault, false);
    // With cliEnabled off, "cli" and "mcp" get no recorder and the keychain is not asked, while
    // any other source still gets one.
    EXPECT_EQ(build("cli"), nullptr);
    EXPECT_EQ(build("mcp"), nullptr);
    EXPECT_EQ(keychain->calls(), 0);
    const auto other = build("desktop");
    ASSERT_NE(other, nullptr);
    other->record(entry(), std::nullopt);
    EXPECT_EQ(logged().size(), 1u);
    // A cli recorder built while its switch was on stops once the switch goes off.
    enable();
    const auto cli = build("cli");
    // The source switch is checked at each record, not only at build time.
    enable(true, true, Retention::twentyFourHoursDefault, false);
    cli->record(entry(), std::nullopt);
    EXPECT_EQ(logged().size(), 1u);
}

TEST_F(InputOutputLoggingRecorderTest, RecordShapesModelsBodiesAndAttribution) {
    enable();
    const auto recorder = build();
    auto e = entry();
    // A blank model becomes "unknown", just as an absent one does on the second record.
    e.model = "   ";
    e.inputBody.reset();
    // Two bytes that are not valid UTF-8 are stored as base64 rather than as utf8 text.
    e.outputBody = std::string("\xFF\xFE", 2);
    e.outputTruncated = false;
    e.streamOutcome.reset();
    e.statusCode.reset();
    const auto attribution = RequestAttribution{"wayloft", "0f8fad5b-d9cb-469f-a165-70867728950e", "navigator"};
    // An attribution replaces the recorder's own source and session ID for this record only; the
    // second record, without one, is back to "cli".
    recorder->record(e, attribution);
    e.model.reset();
    e.outputBody.reset();
    recorder->record(e, std::nullopt);
    const auto records = logged();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].model, "unknown");
    EXPECT_EQ(records[0].source, "wayloft");
    EXPECT_EQ(records[0].sessionID, attribution.sessionID);
    EXPECT_FALSE(records[0].input);
    ASSERT_TRUE(records[0].output);
    EXPECT_EQ(records[0].output->base64, "//4=");
    // A false truncation flag, an absent stream outcome and an absent status code are all left out
    // of the record.
    EXPECT_FALSE(records[0].outputTruncated);
    EXPECT_FALSE(records[0].streamOutcome);
    EXPECT_FALSE(records[0].statusCode);
    EXPECT_EQ(records[1].model, "unknown");
    EXPECT_FALSE(records[1].input);
    EXPECT_FALSE(records[1].output) << "both switches on, both bodies absent: still a record";
    EXPECT_EQ(records[1].source, "cli");
}

TEST_F(InputOutputLoggingRecorderTest, RetentionSetsExpiryFromTheStartOfTheExchange) {
    enable(true, true, Retention::thirtyMinutes);
    build()->record(entry(), std::nullopt);
    enable(true, true, Retention::untilQuit);
    build()->record(entry(), std::nullopt);
    const auto records = logged();
    // Thirty minutes gives an expiry 1800 seconds after the exchange started. untilQuit gives no
    // expiry and marks the record for deletion on quit instead.
    EXPECT_EQ(records[0].retentionExpiresAt, at("2026-03-01T12:30:00Z"));
    EXPECT_FALSE(records[0].deleteOnQuit);
    EXPECT_FALSE(records[1].retentionExpiresAt);
    EXPECT_TRUE(records[1].deleteOnQuit);
}

TEST_F(InputOutputLoggingRecorderTest, PruneThrottleAllowsOncePerIntervalPerFile) {
    // A local throttle, so this test does not disturb the shared one the fixture has set.
    InputOutputLoggingRecorder::PruneThrottle throttle;
    const auto t = at("2026-03-01T12:00:00Z");
    EXPECT_TRUE(throttle.shouldPrune("/a", t));
    // At 299 seconds the 300-second interval has not passed; at exactly 300 seconds it has. A
    // different path keeps its own time.
    EXPECT_FALSE(throttle.shouldPrune("/a", t + std::chrono::seconds(299)));
    EXPECT_TRUE(throttle.shouldPrune("/b", t + std::chrono::seconds(1)));
    EXPECT_TRUE(throttle.shouldPrune("/a", t + std::chrono::seconds(300)));
    // The last prune is now at t+300, so an earlier time is refused rather than treated as a new
    // interval.
    EXPECT_FALSE(throttle.shouldPrune("/a", t + std::chrono::seconds(100))) << "clock set back";
}

TEST_F(InputOutputLoggingRecorderTest, RecordPrunesExpiredRecordsOnlyAtItsFirstExchange) {
    enable(true, true, Retention::untilQuit);
    build();  // makes the key
    // A log at its own path, never marked in the shared throttle, so the recorder's first exchange
    // on it prunes.
    const auto store = std::make_shared<InputOutputLogStore>(
        logURL.parent_path() / "never-pruned" / std::string(InputOutputLogStore::fileName), storedKey());
    InputOutputLoggingRecorder recorder("cli", proxySession, settings, store);
    // makeRecord builds a record without writing it; its expiry is then moved far into the past so
    // a prune must remove it.
    auto expired = recorder.makeRecord(entry(), std::nullopt, settings.load());
    expired.retentionExpiresAt = at("2000-01-01T00:00:00Z");
    store->append(expired);
    recorder.record(entry(), std::nullopt);
    InputOutputLoggingRecorder::waitForScheduledPrunes();
    auto records = store->readRecords();
    // One expired record plus one new record, pruned after the append, leaves only the new one.
    ASSERT_EQ(records.size(), 1u) << "the first exchange of this file prunes, after its own append";
    EXPECT_TRUE(records[0].deleteOnQuit) << "untilQuit records survive the prune";
    store->append(expired);
    recorder.record(entry(), std::nullopt);
    InputOutputLoggingRecorder::waitForScheduledPrunes();
    // The new record, the second expired one and the second new record: 3, because the second
    // exchange falls within the throttle interval.
    EXPECT_EQ(store->readRecords().size(), 3u) << "within 300 seconds no second prune";
}

TEST_F(InputOutputLoggingRecorderTest, ExportAndCountPruneFirst) {
    enable(true, false, Retention::thirtyMinutes);
    const auto recorder = build();
    auto e = entry();
    e.path = "/v1/chat/completions";
    recorder->record(e, std::nullopt);
    const auto now = at("2026-03-01T12:10:00Z");
    // Ten minutes after the start, the thirty-minute expiry has not passed, so the count is 1.
    EXPECT_EQ(recorder->recordCount(now), 1);
    const auto exported = recorder->exportJSONL(now);
    const auto r = logged()[0];
    // Keys are sorted, the ID is uppercase, slashes are escaped, and the input carries its byte
    // count of 8. Outputs are off, so neither an output nor a truncation flag appears.
    EXPECT_EQ(exported, "{\"deleteOnQuit\":false,\"id\":\"" + r.id.upper() +
                            "\",\"input\":{\"byteCount\":8,\"encoding\":\"utf8\",\"text\":\"{\\\"in\\\":1}\"},"
                            "\"model\":\"glm-5\",\"path\":\"\\/v1\\/chat\\/completions\",\"provider\":\"zai\","
                            "\"retentionExpiresAt\":\"2026-03-01T12:30:00Z\",\"schemaVersion\":2,\"sessionID\":\"" +
                            proxySession +
                            "\",\"source\":\"cli\",\"statusCode\":200,\"streamOutcome\":\"completed\","
                            "\"timestamp\":\"2026-03-01T12:00:00Z\",\"wasStreaming\":true}\n");
    // An hour after the start the record has expired: the export prunes first, returns nothing,
    // and leaves no log file.
    EXPECT_EQ(recorder->exportJSONL(at("2026-03-01T13:00:00Z")), "");
    EXPECT_FALSE(std::filesystem::exists(logURL));
    EXPECT_EQ(recorder->recordCount(now), 0);
}

TEST_F(InputOutputLoggingRecorderTest, AnInvalidStoredKeyBuildsNothingAndStaysUnchanged) {
    enable();
    // A 31-byte key, one short of the 32-byte keys the other tests use. The direct build throws,
    // the cache turns the failure into null, and the stored value is not replaced.
    const auto invalid = base64::encode(std::string(31, 'k'));
    keychain->put("corvane", account, invalid);
    EXPECT_THROW(build(), InputOutputLogStoreError);
    auto cache = InputOutputLoggerSessionCache::make(keychain);
    EXPECT_EQ(cache->prepare("cli", proxySession, settings), nullptr);
    EXPECT_EQ(keychain->stored("corvane", account), invalid);
}

TEST_F(InputOutputLoggingRecorderTest, CorruptSettingsFailRecordAndBuildButNotReaders) {
    enable();
    const auto recorder = build();
    // Only the required enabled key, so loading the settings is refused.
    std::ofstream(settings.url()) << "{\"enabled\":true}";
    EXPECT_THROW(recorder->record(entry(), std::nullopt), InputOutputLoggingPreferencesError);
    EXPECT_THROW(build(), InputOutputLoggingPreferencesError);
    EXPECT_FALSE(std::filesystem::exists(logURL));
    // A reader still gets a recorder on the existing key despite the broken settings. It has no
    // session ID and uses the default log path.
    const auto reader = InputOutputLoggingRecorder::productionIfKeyExists("cli", settings, keychain);
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->sessionID());
    EXPECT_EQ(reader->logStore()->url(), logURL);
}

TEST_F(InputOutputLoggingRecorderTest, ReadersNeverCreateAKey) {
    // With no key stored, a reader gets nothing and no key is created.
    EXPECT_EQ(InputOutputLoggingRecorder::productionIfKeyExists("mcp", settings, keychain), nullptr);
    EXPECT_FALSE(keychain->stored("corvane", account));
    // With a key, readers get a recorder even while logging is off.
    keychain->put("corvane", account, base64::encode(std::string(32, 'k')));
    const auto reader = InputOutputLoggingRecorder::productionIfKeyExists("mcp", settings, keychain);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->readRecords().empty());
}

TEST_F(InputOutputLoggingRecorderTest, WithoutASecretServiceNothingIsLoggedAndNoKeyLandsInAFile) {
    enable();
    keychain->unavailable = true;
    // A zero rebuild interval lets every exchange try to build again.
    auto cache = InputOutputLoggerSessionCache::make(keychain, std::chrono::milliseconds(0));
    EXPECT_EQ(cache->prepare("cli", proxySession, settings), nullptr);
    for (int exchange = 0; exchange < 2; ++exchange) {
        // While logging is on, the cache hands out a recorder even though no key can be read; its
        // records are dropped.
        const auto recorder = cache->recorder("cli", proxySession, settings);
        ASSERT_NE(recorder, nullptr) << "logging is on: the exchange is offered for logging";
        recorder->record(entry(), std::nullopt);
        cache->waitForPendingBuild();
    }
    EXPECT_FALSE(std::filesystem::exists(logURL));
    // The account name must appear in no file under the home, and no secrets file may be written
    // as a fallback.
    for (const auto& file : std::filesystem::recursive_directory_iterator(home.root())) {
        if (!file.is_regular_file()) continue;
        const auto contents = testing::fileBytes(file.path()).value_or("");
        EXPECT_EQ(contents.find(account), std::string::npos) << file.path();
    }
    EXPECT_FALSE(std::filesystem::exists(home.secretsDir() / "secrets.json"));
}

// One exchange through the cache, as the proxy hands it over.
void recordThrough(InputOutputLoggerSessionCache& cache, const InputOutputLoggingPreferencesStore& settings) {
    const auto recorder = cache.recorder("cli", proxySession, settings);
    ASSERT_NE(recorder, nullptr) << "logging is on: the exchange is offered for logging";
    recorder->record(entry(), std::nullopt);
    cache.waitForPendingBuild();
}

TEST_F(InputOutputLoggingRecorderTest, ExchangesLeftUnloggedWhileTheKeyStoreIsAwayAreCountedAndTold) {
    enable();
    keychain->put("corvane", account, base64::encode(std::string(32, 'k')));
    keychain->unavailable = true;
    auto cache = InputOutputLoggerSessionCache::make(keychain, std::chrono::milliseconds(0));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache->prepare("cli", proxySession, settings), nullptr);
    // The warning is printed when prepare fails, so all three exchanges fall after it and are
    // counted; the fourth, once the store answers, is logged.
    for (int exchange = 0; exchange < 3; ++exchange) recordThrough(*cache, settings);
    EXPECT_FALSE(std::filesystem::exists(logURL));
    keychain->unavailable = false;
    recordThrough(*cache, settings);
    EXPECT_EQ(logged().size(), 1u) << "the first exchange after the key store came back is logged";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: input/output logging is on, but its key store is unavailable, so exchanges are not logged: "
              "Keychain OSStatus -25293\n"
              "Input/output logging works again (exchanges not logged since the last warning: 3).\n");
}

TEST_F(InputOutputLoggingRecorderTest, ExchangesTheLogCouldNotTakeAreCountedAndToldWhenItWorksAgain) {
    enable();
    const auto blocked = home.root() / "blocked";
    std::ofstream(blocked) << "a file where the log's folder belongs";
    // The log's folder path is taken by a regular file, so every append fails.
    const auto store = std::make_shared<InputOutputLogStore>(blocked / "records.jsonl.enc", std::string(32, 'k'));
    // Its exchanges are dated in the past too: no prune may take them away while they are counted.
    InputOutputLoggingRecorder::PruneThrottle::shared().shouldPrune(store->url().string(), dates::now());
    InputOutputLoggingRecorder recorder("cli", proxySession, settings, store);
    ::testing::internal::CaptureStderr();
    // The first failure prints the warning, so only the two failures after it are counted.
    for (int exchange = 0; exchange < 3; ++exchange) EXPECT_ANY_THROW(recorder.record(entry(), std::nullopt));
    std::filesystem::remove(blocked);
    recorder.record(entry(), std::nullopt);
    recorder.record(entry(), std::nullopt);
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("Warning: input/output log entries are not being saved, the log " + store->url().string() +
                               " cannot be written: ",
                           0),
              0u)
        << errors;
    EXPECT_NE(errors.find("\nInput/output log entries are saved again (exchanges not logged since the last warning: 2).\n"),
              std::string::npos)
        << errors;
    // Exactly two lines: one warning and one recovery notice, not a line per failed exchange.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
    // Only the two exchanges after the folder was freed are on disk.
    EXPECT_EQ(InputOutputLogStore(store->url(), std::string(32, 'k')).readRecords().size(), 2u);
}

TEST_F(InputOutputLoggingRecorderTest, AKeyStoreThatStalledOnceIsAskedAgainWithoutARestart) {
    // Needs a real secret service program; the test is skipped when it is missing.
    if (auto missing = testing::SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    testing::SecretServiceSession session(home.root() / "bus");
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", session.address());
    constexpr auto retryAfter = std::chrono::milliseconds(300);
    constexpr auto rebuildInterval = std::chrono::milliseconds(100);
    auto secretService =
        std::make_shared<keychain::SecretServiceKeychain>(keychain::SecretServiceKeychain::defaultTimeout, retryAfter);
    const std::string key(32, 'q');
    ASSERT_EQ(secretService->addItem("corvane", account, base64::encode(key)), keychain::statusSuccess);
    enable();
    auto cache = InputOutputLoggerSessionCache::make(secretService, rebuildInterval);

    ::testing::internal::CaptureStderr();
    session.pauseKeyring();  // stalled while the proxy starts
    EXPECT_EQ(cache->prepare("cli", proxySession, settings), nullptr);
    recordThrough(*cache, settings);
    session.resumeKeyring();
    // Waits for the longer of the two intervals, 300 ms, so both the keychain's retry delay and
    // the cache's rebuild interval have passed.
    std::this_thread::sleep_for(std::max(retryAfter, rebuildInterval));

    recordThrough(*cache, settings);
    const auto records = InputOutputLogStore(logURL, key).readRecords();
    ASSERT_EQ(records.size(), 1u) << "the first exchange after the key store answers again is logged";
    EXPECT_EQ(records[0].sessionID, proxySession);
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Warning: input/output logging is on, but its key store is unavailable"), std::string::npos)
        << errors;
    // One exchange went unlogged while the keyring was paused, so the recovery notice counts 1.
    EXPECT_NE(errors.find("Input/output logging works again (exchanges not logged since the last warning: 1).\n"),
              std::string::npos)
        << errors;
}

TEST_F(InputOutputLoggingRecorderTest, LoggingSwitchedOnIsSeenByTheVeryNextExchange) {
    // However long the interval between reads of an unchanged settings file.
    auto cache = InputOutputLoggerSessionCache::make(keychain, std::chrono::hours(1));
    auto provider = cache->provider("cli", proxySession, settings);
    EXPECT_EQ(provider(), nullptr);
    EXPECT_EQ(keychain->calls(), 0) << "with logging off the keychain is not asked";
    enable();
    const auto recorder = provider();
    ASSERT_NE(recorder, nullptr);
    recorder->record(entry(), std::nullopt);
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].sessionID, proxySession);
}

TEST_F(InputOutputLoggingRecorderTest, SessionCacheBuildsOffTheCallerAndKeepsWhatItBuilt) {
    auto cache = InputOutputLoggerSessionCache::make(keychain, std::chrono::milliseconds(0));
    auto provider = cache->provider("cli", proxySession, settings);
    EXPECT_EQ(provider(), nullptr) << "logging off";
    cache->waitForPendingBuild();

    enable();
    const auto standIn = provider();
    ASSERT_NE(standIn, nullptr);
    cache->waitForPendingBuild();
    const auto recorder = provider();
    ASSERT_NE(recorder, nullptr);
    EXPECT_NE(recorder, standIn) << "the background build replaced the stand-in";
    EXPECT_EQ(provider(), recorder) << "cached for the life of the proxy";
    EXPECT_EQ(recorder->sessionID(), proxySession);
    standIn->record(entry(), std::nullopt);
    EXPECT_EQ(logged().size(), 1u) << "a stand-in handed out earlier records through the built recorder";

    // The configuration asks the provider each time, so it returns the cached recorder.
    ProxyConfiguration configuration({.host = "127.0.0.1", .upstreamProvider = UpstreamProvider::zAI,
                                      .inputOutputLoggerProvider = provider});
    EXPECT_EQ(configuration.inputOutputLogger(), recorder);
}

TEST_F(InputOutputLoggingRecorderTest, ConcurrentFirstBuildsMakeOneRecorder) {
    enable();
    auto cache = InputOutputLoggerSessionCache::make(keychain);
    std::vector<std::shared_ptr<InputOutputLoggingRecorder>> built(4);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < built.size(); ++index)
        threads.emplace_back([&, index] { built[index] = cache->prepare("cli", proxySession, settings); });
    for (auto& thread : threads) thread.join();
    for (const auto& recorder : built) EXPECT_EQ(recorder, built[0]);
    ASSERT_NE(built[0], nullptr);
}

// Prunes run in the background; what goes wrong there is said on standard error.
TEST_F(InputOutputLoggingRecorderTest, APruneThatFailsOrSetsALogAsideSaysSo) {
    enable();
    build();  // makes the key
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& log)> prepare;
        std::function<std::string(const std::filesystem::path& log)> warning;
    };
    // Each case prepares a broken log and gives the exact text expected on standard error.
    const std::vector<Case> cases = {
        {"a folder in the log's place",
         [](const std::filesystem::path& log) { std::filesystem::create_directories(log); },
         [](const std::filesystem::path& log) {
             // A folder in place of the log file makes the prune fail; the log is left where it
             // is.
             return "Warning: expired input/output log records are not being removed, the log " + log.string() +
                    " cannot be pruned: Could not read " + log.string() + ": it is a folder, not a regular file.\n";
         }},
        {"a log sealed with another key",
         [this](const std::filesystem::path& log) {
             // A log whose every line is sealed with a different key is moved aside and a new log
             // begins.
             InputOutputLogStore(log, std::string(32, '\x01')).append(build()->makeRecord(entry(), std::nullopt, settings.load()));
         },
         [](const std::filesystem::path& log) {
             // The kept copy's full name is not known in advance, so the expected text is built
             // from the file found beside the log.
             for (const auto& entry : std::filesystem::directory_iterator(log.parent_path())) {
                 if (!entry.path().filename().string().starts_with("records.jsonl.enc.unreadable-20")) continue;
                 return "Warning: the input/output log " + log.string() +
                        " does not open with the current key; it is kept as " + entry.path().string() +
                        " and a new log begins\n";
             }
             return std::string("no kept copy beside the log");
         }},
        {"a log with a line of another key among its own",
         [this](const std::filesystem::path& log) {
             // One line of another key followed by one of the current key: the prune keeps the
             // foreign line and counts it.
             const auto record = build()->makeRecord(entry(), std::nullopt, settings.load());
             InputOutputLogStore(log, std::string(32, '\x01')).append(record);
             InputOutputLogStore(log, storedKey()).append(record);
         },
         [](const std::filesystem::path& log) {
             return "Warning: 1 line of the input/output log " + log.string() +
                    " does not open with the current key; the prune keeps every such line\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, named after the case, so no case sees another's files.
        const auto log = home.root() / c.name / std::string(InputOutputLogStore::fileName);
        std::filesystem::create_directories(log.parent_path());
        c.prepare(log);
        InputOutputLoggingRecorder recorder("cli", proxySession, settings,
                                            std::make_shared<InputOutputLogStore>(log, storedKey()));
        ::testing::internal::CaptureStderr();
        recorder.schedulePrune();
        InputOutputLoggingRecorder::waitForScheduledPrunes();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning(log));
    }
}

// A running proxy reads the key again at its rebuild interval: once the key store holds another
// key, or none, it stops sealing records with the old one, which nobody could open again.
TEST_F(InputOutputLoggingRecorderTest, ARunningRecorderTakesUpTheKeyTheStoreHoldsNowAtItsRebuild) {
    enable();
    const std::string before(32, 'a'), replacement(32, 'b');
    constexpr auto rebuildInterval = std::chrono::milliseconds(50);
    struct Case {
        const char* name;
        std::function<void()> change;
        bool newKey;  // else the key in use goes on
    };
    const std::vector<Case> cases = {
        {"replaced", [&] { keychain->put("corvane", account, base64::encode(replacement)); }, true},
        {"removed", [&] { keychain->deleteItems("corvane", account); }, true},
        {"the key store does not answer", [&] { keychain->readsUnanswered = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the fake keychain and the log for each case, so the line count starts at zero.
        keychain->readsUnanswered = false;
        keychain->put("corvane", account, base64::encode(before));
        std::filesystem::remove(logURL);
        auto cache = InputOutputLoggerSessionCache::make(keychain, rebuildInterval);
        // Builds with the first key before the change, so a recorder using it is already cached.
        ASSERT_NE(cache->prepare("cli", proxySession, settings), nullptr);
        c.change();
        std::this_thread::sleep_for(rebuildInterval * 2);
        recordThrough(*cache, settings);  // the first exchange after the interval has the key read again
        recordThrough(*cache, settings);
        keychain->readsUnanswered = false;
        const auto stored = keychain->stored("corvane", account);
        ASSERT_TRUE(stored) << "a key removed under a running proxy is made anew";
        // When the key was replaced or removed, the key now stored must differ from the first one;
        // when reads go unanswered, the first key stays in use.
        const auto expected = c.newKey ? *base64::decode(*stored) : before;
        if (c.newKey) EXPECT_NE(expected, before);
        const auto written = lines();
        ASSERT_EQ(written.size(), 2u);
        // The first exchange still uses the cached key; only the second uses a newly read key. So
        // 1 of the 2 lines opens with a new key, or both open with the first key.
        EXPECT_EQ(InputOutputLogStore(logURL, expected).readDecodableRecords().size(), c.newKey ? 1u : 2u)
            << "the exchange after the key was read again is sealed with the key the store holds";
    }
}

// A proxy that starts removes the copies a prune of an ended process left, even when no prune is due.
TEST_F(InputOutputLoggingRecorderTest, StartingRemovesTemporaryFilesThatEndedProcessesLeft) {
    enable();
    build()->record(entry(), std::nullopt);
    // A file named like a prune's temporary copy, standing for one left by a process that ended.
    const auto stale = logURL.parent_path() / ".records.jsonl.enc.tmp-q1W2e3";
    std::filesystem::copy_file(logURL, stale);
    const auto before = testing::fileBytes(logURL);
    auto cache = InputOutputLoggerSessionCache::make(keychain);
    ASSERT_NE(cache->prepare("cli", proxySession, settings), nullptr);
    // The fixture has marked the default log as just pruned, so no prune runs. The leftover is
    // still removed, and the log's bytes stay unchanged.
    InputOutputLoggingRecorder::waitForScheduledPrunes();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(testing::fileBytes(logURL), before);
}

}  // namespace
}  // namespace corvane
