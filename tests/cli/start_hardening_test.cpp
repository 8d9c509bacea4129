// A running `corvane start` under pressure: a key kept out of the process list, records that
// cannot be written, descriptors running out, memory after large requests, and no core dumps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/format/json.hpp"
#include "start_proxy_support.hpp"
#include "support/child_process.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeReply;

std::string procFile(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// User and system CPU time of a process, in clock ticks.
std::uint64_t cpuTicks(pid_t pid) {
    const auto stat = procFile(pid, "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return utime + stime;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A process that cannot be dumped (nor read through ptrace or /proc/<pid>/mem by its own user)
// has its /proc/<pid> files owned by root instead of its user: seen from an unprivileged user,
// that tells the state. Waits up to ten seconds for the process to get there.
bool becomesUndumpable(pid_t pid) {
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        struct stat info {};
        if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &info) != 0) return false;
        if (info.st_uid == 0) return true;
    }
    return false;
}

class StartHardeningTest : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::FakeUpstream upstream{2};
};

TEST_F(StartHardeningTest, AKeyGivenWithTheKeyOptionLeavesTheProcessList) {
    const std::string key = "sk-process-list-secret-4711";
    const std::string blanked(key.size(), '*');
    struct Form {
        std::vector<std::string> keyArguments;
        std::string shown;  // how the key's argument reads afterwards
    };
    for (const auto& form : {Form{{"--key", key}, std::string("--key") + '\0' + blanked + '\0'},
                             Form{{"--key=" + key}, "--key=" + blanked + '\0'}}) {
        std::vector<std::string> arguments = {"--provider", "openai", "--upstream-url", upstream.baseURL(), "--model", "m"};
        arguments.insert(arguments.end(), form.keyArguments.begin(), form.keyArguments.end());
        auto proxy = testing::launchStart(arguments, testing::withoutProviderKeys());
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
        const auto commandLine = procFile(proxy.process->pid(), "cmdline");
        EXPECT_EQ(commandLine.find(key), std::string::npos);
        EXPECT_NE(commandLine.find(form.shown), std::string::npos);
        // The other arguments are intact: finding the proxy by its options still works.
        EXPECT_NE(commandLine.find(std::string("--port") + '\0' + "0" + '\0'), std::string::npos);
        EXPECT_EQ(proxy.process->terminate(), 0);
    }
    const auto help = testing::runCorvane({"start", "--help"});
    EXPECT_NE(help.out.find("keeps the key out of the process list"), std::string::npos) << help.out;
}

// A pipe whose buffer is already full: a process writing to it waits there, alive, until the
// test lets it go, however quickly its command would otherwise end.
struct FullPipe {
    int readEnd = -1;
    int writeEnd = -1;
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        readEnd = ends[0];
        writeEnd = ends[1];
        ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
        const std::string block(4096, '.');
        while (::write(writeEnd, block.data(), block.size()) > 0) {
        }
        // The writer must wait, not be told to try again.
        return ::fcntl(writeEnd, F_SETFL, 0) == 0;
    }
    ~FullPipe() {
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
    }
};

// Every command may load a key: each of these, run by an unprivileged user, becomes private as it
// starts, whether it serves, waits on a stalling provider or only reads the key store.
TEST_F(StartHardeningTest, ProcessesHoldingKeysCannotBeDumped) {
    const std::vector<std::string> proxy = {"--provider", "ollama", "--upstream-url", upstream.baseURL(),
                                            "--key",      "sk-dump-secret-4711"};
    testing::FakeUpstream stalling;
    for (int reply = 0; reply < 8; ++reply) stalling.enqueue(FakeReply::silent());
    testing::writeRaw(home.secretsDir() / "secrets.json", R"({"OPENAI_API_KEY":"sk-dump-secret-4711"})");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    std::vector<Case> cases = {{"start", {"start", "--model", "fake-model", "--port", "0"}},
                               {"serve", {"serve", "--port", "0"}},
                               {"mcp", {"serve", "--mcp"}}};
    for (auto& c : cases) c.arguments.insert(c.arguments.end(), proxy.begin(), proxy.end());
    cases.push_back({"auth status", {"auth", "status"}});
    cases.push_back({"models", {"models", "--provider", "openai", "--url", stalling.baseURL()}});
    cases.push_back({"route test",
                     {"route", "test", "--expected-provider", "openai", "--expected-model", "m1",
                      "--expected-upstream-url", stalling.baseURL()}});
    // The commands run as an unprivileged user, in folders handed to it.
    for (const auto& folder : {home.configDir().parent_path(), home.dataDir(), home.secretsDir()})
        fs::create_directories(folder);
    std::vector<std::string> handedOver = {home.root().string()};
    for (const auto& entry : fs::recursive_directory_iterator(home.root())) handedOver.push_back(entry.path().string());
    const auto environment = testing::withoutProviderKeys();
    for (const auto& c : cases) {
        const int status = testing::runUnprivileged(handedOver, [&] {
            // Standard input stays open, so the MCP server waits for requests too.
            int input[2];
            if (::pipe2(input, O_CLOEXEC) != 0) return 10;
            FullPipe output;
            if (!output.open()) return 11;
            testing::SpawnSetup setup;
            setup.input = input[0];
            setup.output = output.writeEnd;
            setup.error = output.writeEnd;
            setup.environment = environment;
            std::vector<std::string> argv = {CORVANE_BINARY};
            argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
            const int pid = testing::spawnProcess(argv, setup);
            ::close(input[0]);
            const bool undumpable = becomesUndumpable(pid);
            ::kill(pid, SIGKILL);
            ::close(input[1]);
            testing::waitProcess(pid);
            return undumpable ? 0 : 12;
        });
        EXPECT_EQ(status, 0) << c.name;
    }

    // The daemon, left running by `start --daemon`, the same.
    const int daemon = testing::runUnprivileged(handedOver, [&] {
        testing::ProcessOptions options;
        options.environment = testing::withoutProviderKeys();
        options.environment["CORVANE_PROXY_LOG"] = (home.root() / "proxy.log").string();
        std::vector<std::string> arguments = {"start", "--daemon", "--model", "fake-model", "--json",
                                              "--port", std::to_string(testing::freeLoopbackPort())};
        arguments.insert(arguments.end(), proxy.begin(), proxy.end());
        const auto started = testing::runCorvane(arguments, options);
        const auto pid = static_cast<pid_t>(json::parse(started.out).at("data").at("pid").as_int64());
        const bool undumpable = becomesUndumpable(pid);
        ::kill(pid, SIGKILL);
        return undumpable ? 0 : 12;
    });
    EXPECT_EQ(daemon, 0);
}

TEST_F(StartHardeningTest, AJournalThatCannotBeWrittenIsToldOnceAndRequestsAreServed) {
    // Root may write anywhere: a directory where the journal file should be fails for anyone.
    const fs::path journal = std::getenv("CORVANE_SESSION_REPORT_PATH");
    fs::create_directories(journal);
    auto proxy = testing::startOllamaProxy(upstream.baseURL());
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    for (int exchange = 0; exchange < 3; ++exchange) {
        EXPECT_EQ(testing::postChat(proxy.port, testing::chatRequestBody()).status, 200);
    }
    EXPECT_EQ(proxy.process->terminate(), 0);
    const auto errors = proxy.process->errorText();
    EXPECT_EQ(occurrences(errors, "Warning: usage records are not being saved"), 1u) << errors;
    EXPECT_NE(errors.find(journal.string()), std::string::npos) << errors;
}

// A file-size limit set on the running program itself (no signal disposition of the test's):
// the journal's writes past it fail, are told, and every request is still answered.
TEST_F(StartHardeningTest, AFileSizeLimitFailsTheWriteNotTheProxy) {
    const fs::path journal = std::getenv("CORVANE_SESSION_REPORT_PATH");
    auto proxy = testing::startOllamaProxy(upstream.baseURL());
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    ASSERT_EQ(testing::postChat(proxy.port, testing::chatRequestBody()).status, 200);
    std::error_code error;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && fs::file_size(journal, error) == 0;)
        std::this_thread::sleep_for(20ms);
    const auto journalled = fs::file_size(journal, error);
    ASSERT_GT(journalled, 0u) << "the first exchange was never journalled";

    // Room for part of one more line: the next append is cut short, the ones after it refused.
    const rlimit limit{journalled + 100, journalled + 100};
    ASSERT_EQ(::prlimit(proxy.process->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    const std::string body = R"({"model":"fake-model","messages":[{"role":"user","content":")" +
                             std::string(3000, 'x') + R"("}]})";
    for (int request = 0; request < 12; ++request) {
        EXPECT_EQ(testing::postChat(proxy.port, body).status, 200) << request;
    }
    EXPECT_LE(fs::file_size(journal, error), journalled + 100);
    EXPECT_EQ(proxy.process->terminate(), 0);
    const auto errors = proxy.process->errorText();
    EXPECT_EQ(occurrences(errors, "Warning: usage records are not being saved"), 1u) << errors;
}

TEST_F(StartHardeningTest, LargeRequestsDoNotLeaveTheirMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
    // The address checker's allocator holds freed memory in quarantine and never trims it.
    GTEST_SKIP() << "resident size means nothing under the address checker";
#endif
    auto proxy = testing::startOllamaProxy(upstream.baseURL());
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    const auto pid = proxy.process->pid();
    ASSERT_EQ(testing::postChat(proxy.port, testing::chatRequestBody()).status, 200);
    const auto before = testing::residentBytes(pid);
    const std::string large = R"({"model":"fake-model","messages":[{"role":"user","content":")" +
                              std::string(7 * 1024 * 1024, 'x') + R"("}]})";
    for (int request = 0; request < 20; ++request) {
        ASSERT_EQ(testing::postChat(proxy.port, large).status, 200) << request;
    }
    upstream.clearRequests();
    // The last trim may wait out its interval.
    std::uint64_t after = testing::residentBytes(pid);
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && after > before + (64u << 20);) {
        std::this_thread::sleep_for(200ms);
        after = testing::residentBytes(pid);
    }
    EXPECT_LE(after, before + (64u << 20)) << "before " << before << ", after " << after;
}

// Raises this process's own soft limit so it can hold the connections.
void raiseOwnDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(limit.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST_F(StartHardeningTest, IdleConnectionsBeyondTheDescriptorLimitNeitherSpinNorBlockService) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
    raiseOwnDescriptorLimit(4096);
    std::vector<std::string> arguments = {"--nofile=1024", CORVANE_BINARY, "start", "--provider", "ollama",
                                          "--upstream-url", upstream.baseURL(), "--model", "fake-model",
                                          "--port", "0"};
    testing::StartedProxy proxy;
    proxy.process =
        std::make_unique<testing::BackgroundProcess>("/usr/bin/prlimit", arguments, testing::withoutProviderKeys());
    proxy.firstLine = proxy.process->firstLine();
    const std::string announcement = "Corvane running on port ";
    ASSERT_EQ(proxy.firstLine.rfind(announcement, 0), 0u) << proxy.firstLine << proxy.process->errorText();
    proxy.port = static_cast<std::uint16_t>(std::stoi(proxy.firstLine.substr(announcement.size())));

    std::vector<std::unique_ptr<testing::RawConnection>> idle;
    for (int i = 0; i < 1200; ++i) idle.push_back(std::make_unique<testing::RawConnection>(proxy.port));
    std::this_thread::sleep_for(1s);

    const auto pid = proxy.process->pid();
    const auto ticksBefore = cpuTicks(pid);
    // Every slot is held by a connection that would wait out the idle limit, a minute: an answer
    // within postChat's twenty seconds came through room made for it.
    const auto answer = testing::postChat(proxy.port, testing::chatRequestBody());
    EXPECT_EQ(answer.status, 200);
    std::this_thread::sleep_for(1s);
    // A spinning listener would use about a whole core (~100 ticks a second).
    EXPECT_LT(cpuTicks(pid) - ticksBefore, 20u);
}

}  // namespace
}  // namespace corvane
