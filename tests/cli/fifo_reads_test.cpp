// A FIFO in the place of each configuration, secret, lease or record file corvane reads or
// appends to: every reader and appender answers at once (a FIFO without a reader or writer would
// otherwise hold its open forever), the way it answers for any file it cannot use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/agent_runtime/agent_launch_settings.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/models/model_catalog_store.hpp"
#include "core/models/verified_models.hpp"
#include "core/platform/files.hpp"
#include "core/platform/property_list.hpp"
#include "core/records/fernhold_request_lease.hpp"
#include "core/records/fernhold_route_store.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/input_output_logging_preferences.hpp"
#include "core/records/log_reader.hpp"
#include "core/records/session_report_store.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "support/child_process.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The suffix every refusal in this file must carry right after the path.
constexpr std::string_view fifoText = ": it is a FIFO, not a regular file.";

// True only when the text is exactly "Could not read " plus the path plus the FIFO suffix; any
// other wording counts as a wrong answer.
bool namesTheFifo(const std::exception& error, const fs::path& path) {
    return std::string(error.what()) == "Could not read " + path.string() + std::string(fifoText);
}

// 0 when the append was refused with the FIFO named.
int appendRefusesTheFifo(const std::function<void()>& append, std::string_view what, const fs::path& path) {
    // Returns 2 for a FileError with another message and 3 when the append returned without
    // throwing; other exception types propagate.
    try {
        append();
    } catch (const files::FileError& error) {
        return std::string(error.what()) == "Could not open " + std::string(what) + " " + path.string() +
                                                std::string(fifoText)
                   ? 0
                   : 2;
    }
    return 3;
}

// A minimal session-journal event, with a fresh id and just enough fields for append to reach
// opening the file.
SessionReportEvent journalEvent() {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.source = "cli";
    event.record.model = "m";
    return event;
}

// A minimal input/output log record with a two-byte JSON body, used only to reach the open.
InputOutputLogRecord loggedExchange() {
    InputOutputLogRecord record;
    record.id = Uuid::random();
    record.source = "cli";
    record.path = "/v1/messages";
    record.model = "m";
    record.deleteOnQuit = true;
    record.input = InputOutputLogContent::utf8("{}");
    return record;
}

class FifoReadsTest : public ::testing::Test {
protected:
    testing::TempHome home;

    // mkfifo fails if anything exists at the path, so whatever an earlier step left there is
    // removed first; the FIFO gets mode 0600.
    static void makeFifo(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::remove_all(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }
};

TEST_F(FifoReadsTest, EveryReaderAnswersAtOnce) {
    const auto records = home.root() / "records";
    // Built with a fixed version and one x86_64 artifact on a loopback URL. Only manifestURL() and
    // status() are used here.
    const AgentRuntimeManager runtime{ManagedAgentRuntimeLayout::standard(home.root() / "home"),
                                      {"1.18.4", {{"x86_64", {"http://127.0.0.1:9/engine.tgz", std::string(64, '0')}}}},
                                      "x86_64"};
    // Pairs a path to replace with a FIFO and a call that reads it. The call's return value is
    // what runInChildWithin reports back: 0 for the expected answer, any other number for a wrong
    // one.
    struct Reader {
        const char* name;
        fs::path path;
        // 0 when the reader gave its answer for a file it cannot read.
        std::function<int(const fs::path&)> read;
    };
    // Most readers are checked only for giving their empty result (nothing loaded, no model ID, no
    // value, an empty tail), as they would for a file they cannot use.
    const std::vector<Reader> readers = {
        {"secrets file", home.secretsDir() / FileSecretsProvider::fileName,
         [&](const fs::path& path) {
             // The secrets provider must throw a FileError naming the FIFO; 2 means another
             // message, 3 means the read returned normally.
             try {
                 FileSecretsProvider(home.secretsDir()).get("OPENAI_API_KEY");
             } catch (const files::FileError& error) {
                 return namesTheFifo(error, path) ? 0 : 2;
             }
             return 3;
         }},
        {"request lease", FernholdRequestLease::activityDirectory(records) / "LEASE.json",
         [&](const fs::path&) { return FernholdRequestLease::active(records).empty() ? 0 : 2; }},
        {"fernhold route", records / "route" / FernholdRouteStore::fileName,
         [&](const fs::path& path) { return FernholdRouteStore(path.parent_path()).load() ? 2 : 0; }},
        {"route selection", RouteStateStore::selectionPath(),
         [](const fs::path&) { return RouteStateStore::load() ? 2 : 0; }},
        {"PID file", PidFile::pidFilePath(), [](const fs::path&) { return PidFile::read() ? 2 : 0; }},
        {"logging settings", InputOutputLoggingPreferencesStore::defaultURL(),
         [](const fs::path& path) {
             // The logging preferences store must throw its own error type; returning normally
             // counts as failure.
             try {
                 InputOutputLoggingPreferencesStore(path).load();
             } catch (const InputOutputLoggingPreferencesError&) {
                 return 0;
             }
             return 2;
         }},
        {"model catalogue", ModelCatalogStore::path("openai", "https://api.openai.com/v1"),
         [](const fs::path&) { return ModelCatalogStore::load("openai", "https://api.openai.com/v1") ? 2 : 0; }},
        {"verified models", home.root() / "cache" / "verified-models.json",
         [](const fs::path& path) { return VerifiedModels::loadCached(path, std::nullopt).empty() ? 0 : 2; }},
        {"runtime manifest", runtime.manifestURL(),
         [&](const fs::path&) { return runtime.status().kind == AgentRuntimeStatus::Kind::corrupt ? 0 : 2; }},
        {"launch settings", home.root() / "launch" / "current-selection.json",
         [](const fs::path& path) { return AgentLaunchSettings::resolve(path).modelID ? 2 : 0; }},
        {"preferences domain", UserDefaults(std::string(userDefaultsSuiteName)).path(),
         [](const fs::path&) { return UserDefaults(std::string(userDefaultsSuiteName)).value("any") ? 2 : 0; }},
        {"shared proxy log", home.root() / "proxy.log",
         [](const fs::path& path) { return LogReader::tail(path, 10, true).empty() ? 0 : 2; }},
        {"Xcode agent settings", XcodeConfigManager::settingsFileURL(),
         [](const fs::path&) { return XcodeConfigManager::status().configuredBaseURL ? 2 : 0; }},
        // The appenders: the daemon's log, taken by `start --daemon`, `route set`, `setup xcode`
        // and the agent's daemon start, goes without its log after one warning naming it.
        {"daemon log", home.root() / "daemon.log",
         [](const fs::path& path) {
             // openProxyLog must return a negative descriptor and write exactly one warning naming
             // the FIFO, after which the daemon runs with its output discarded.
             std::ostringstream warnings;
             const auto log = CLIProxyRuntime::openProxyLog(path, warnings);
             return log.get() < 0 && warnings.str() == "Warning: Could not open the proxy log " + path.string() +
                                                           std::string(fifoText) +
                                                           " The daemon's output is discarded.\n"
                        ? 0
                        : 2;
         }},
        {"session journal", SessionReportStore::defaultURL(),
         [](const fs::path& path) {
             return appendRefusesTheFifo([&] { SessionReportStore::append(journalEvent(), path); },
                                         "the session journal", path);
         }},
        {"input/output log", InputOutputLogStore::defaultURL(),
         [](const fs::path& path) {
             return appendRefusesTheFifo(
                 [&] { InputOutputLogStore(path, std::string(InputOutputLogStore::keyBytes, 'k')).append(loggedExchange()); },
                 "the input/output log", path);
         }},
    };
    for (const auto& reader : readers) {
        makeFifo(reader.path);
        // Generous for an answer that takes microseconds; forever is what it guards against.
        const auto status = testing::runInChildWithin(2s, [&] { return reader.read(reader.path); });
        if (status) EXPECT_EQ(*status, 0) << reader.name;
        else ADD_FAILURE() << reader.name << " waited on the FIFO at " << reader.path;
        // The FIFO is removed before the next case, so no later reader finds one where it expects
        // an ordinary or missing file.
        fs::remove(reader.path);
    }
}

// The command of the report: `auth status` with a FIFO for the secrets file answers with the
// reason and fails, instead of waiting for a writer that never comes.
TEST_F(FifoReadsTest, AuthStatusNamesTheFifoAndFails) {
    const auto secrets = home.secretsDir() / FileSecretsProvider::fileName;
    makeFifo(secrets);
    // Runs through the binary with a 20 s timeout. Status must be nonzero and stderr must contain
    // the path followed by the FIFO suffix.
    const auto result = testing::runCorvane({"auth", "status"}, {.timeout = 20s});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(secrets.string() + std::string(fifoText)), std::string::npos) << result.err;
}

}  // namespace
}  // namespace corvane::cli
