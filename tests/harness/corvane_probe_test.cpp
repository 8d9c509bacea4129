#include "harness/core/error.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "loopback_probe_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace wayloft {
namespace {

using corvane::testing::TempHome;
using testing::LoopbackProbeServer;
namespace fs = std::filesystem;

const std::string kBody =
    R"({"model":"corvane-active","messages":[{"role":"user","content":"Reply OK"}],"max_tokens":1})";

// Records each call, and what the header file named on the command line held at that moment.
class RecordingRunner final : public CommandRunning {
public:
    CommandResult run(const fs::path& executable, const std::vector<std::string>& arguments,
                      const std::optional<Environment>& environment) override {
        executable_ = executable;
        arguments_ = arguments;
        inheritsEnvironment_ = !environment;
        for (const auto& argument : arguments) {
            if (!argument.starts_with("@")) continue;
            headerFile_ = argument.substr(1);
            std::ifstream in(headerFile_);
            std::stringstream text;
            text << in.rdbuf();
            headerText_ = text.str();
            struct stat info {};
            if (::stat(headerFile_.c_str(), &info) == 0) headerMode_ = info.st_mode & 07777;
        }
        if (fails) throw std::system_error(ENOENT, std::generic_category(), "Could not run curl");
        return result;
    }

    CommandResult result{0, R"({"choices":[{"message":{"content":"OK"}}]})", ""};
    bool fails = false;
    fs::path executable_, headerFile_;
    std::vector<std::string> arguments_;
    std::string headerText_;
    unsigned headerMode_ = 0;
    bool inheritsEnvironment_ = false;
};

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temporary());
        temp.setEnv("TMPDIR", temporary().string());
    }
    fs::path temporary() const { return temp.root() / "tmp"; }
    WayloftPaths paths() const { return WayloftPaths(temp.root() / "wayloft"); }

    TempHome temp;
};

TEST_F(ProbeTest, SendsTheCredentialOnlyThroughAPrivateHeaderFileThatIsRemovedAfterwards) {
    RecordingRunner runner;
    CorvaneClient client(paths(), runner);
    client.probeInference(20, std::string("secret-token"), 4123);

    EXPECT_EQ(runner.executable_, "/usr/bin/curl");
    EXPECT_TRUE(runner.inheritsEnvironment_);
    EXPECT_EQ(runner.arguments_,
              (std::vector<std::string>{"--silent", "--show-error", "--fail-with-body", "--max-time", "20", "--header",
                                        "Content-Type: application/json", "--header",
                                        "@" + runner.headerFile_.string(), "--header",
                                        "X-Corvane-Client: wayloft-doctor", "--data", kBody,
                                        "http://127.0.0.1:4123/v1/chat/completions"}));
    for (const auto& argument : runner.arguments_) EXPECT_EQ(argument.find("secret-token"), std::string::npos);
    EXPECT_EQ(runner.headerFile_.parent_path(), temporary());
    EXPECT_EQ(runner.headerText_, "Authorization: Bearer secret-token\n");
    EXPECT_EQ(runner.headerMode_, 0600u);
    EXPECT_TRUE(fs::is_empty(temporary()));

    client.probeInference(5, std::string("t"));
    EXPECT_EQ(runner.arguments_.back(), "http://127.0.0.1:4000/v1/chat/completions");
    EXPECT_EQ(runner.arguments_[4], "5");

    runner.fails = true;  // the runner's own error passes through, and the file still goes
    EXPECT_THROW(client.probeInference(20, std::string("secret-token")), std::system_error);
    EXPECT_TRUE(fs::is_empty(temporary()));
}

TEST_F(ProbeTest, OutcomesOfTheCurlRun) {
    struct Case {
        CommandResult result;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{0, "{\"choices\":[]}", ""}, std::nullopt},
        {{0, "{\"id\":\"x\",\"object\":\"chat.completion\"}", ""}, "Live completion probe returned no choices"},
        {{22, "", "curl: (22) The requested URL returned error: 500\n"},
         "Live completion probe failed: curl: (22) The requested URL returned error: 500"},
        {{22, "{\"error\":{\"message\":\"no\"}}\n", " curl: (22) error \n"},
         "Live completion probe failed: curl: (22) error \n \u2014 {\"error\":{\"message\":\"no\"}}"},
        {{7, "out", " \n\t"}, "Live completion probe failed: out"},
        {{28, "", "curl: (28) Operation timed out\n"}, "Live completion probe failed: curl: (28) Operation timed out"},
    };
    RecordingRunner runner;
    CorvaneClient client(paths(), runner);
    for (const auto& c : cases) {
        runner.result = c.result;
        SCOPED_TRACE(c.result.stdout + "|" + c.result.stderr);
        try {
            client.probeInference(20, std::string("k"));
            EXPECT_FALSE(c.error);
        } catch (const WayloftError& error) {
            ASSERT_TRUE(c.error) << error.message();
            EXPECT_EQ(error, WayloftError::commandFailed(*c.error));
        }
    }
}

TEST_F(ProbeTest, WithoutACredentialTheResolvedOneOrTheEnginePlaceholderIsSent) {
    RecordingRunner runner;
    CorvaneClient client(paths(), runner);
    temp.setEnv("CORVANE_SECRETS_DIR", temp.secretsDir().string());
    client.probeInference(20);
    EXPECT_EQ(runner.headerText_, "Authorization: Bearer corvane-local\n");
    fs::create_directories(temp.secretsDir());
    std::ofstream(temp.secretsDir() / "secrets.json") << R"({"LITELLM_MASTER_KEY":" from-file\n"})";
    client.probeInference(20);
    EXPECT_EQ(runner.headerText_, "Authorization: Bearer from-file\n");
}

// curl against a loopback stand-in for the proxy, on the port the route status names.
TEST_F(ProbeTest, ReachesTheProxyOnTheRoutesPort) {
    if (!fs::exists(CorvaneClient::curlPath)) GTEST_SKIP() << "curl is not installed";
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> errorPrefix;
    };
    const Case cases[] = {
        {200, R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})", std::nullopt},
        {500, R"({"error":{"message":"upstream down"}})", "Live completion probe failed: "},
        {200, R"({"id":"chatcmpl-1"})", "Live completion probe returned no choices"},
    };
    ProcessRunner runner;
    CorvaneClient client(paths(), runner);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackProbeServer server(c.status, c.body);
        const fs::path corvane = temp.root() / "bin/corvane";
        fs::create_directories(corvane.parent_path());
        std::ofstream(corvane) << "#!/bin/sh\nprintf '{\"port\":" << server.port() << ",\"reachable\":true}'\n";
        fs::permissions(corvane, fs::perms::owner_all);
        const int port = routePort(client.routeStatus(corvane));
        ASSERT_EQ(port, server.port());
        try {
            client.probeInference(20, std::string("the-credential"), port);
            EXPECT_FALSE(c.errorPrefix);
        } catch (const WayloftError& error) {
            ASSERT_TRUE(c.errorPrefix) << error.message();
            EXPECT_TRUE(error.message().starts_with(*c.errorPrefix)) << error.message();
            if (c.status == 500) {
                EXPECT_NE(error.message().find("upstream down"), std::string::npos);
            }
        }
        auto request = server.request();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/v1/chat/completions");
        EXPECT_EQ(request.body, kBody);
        EXPECT_EQ(request.headers["authorization"], "Bearer the-credential");
        EXPECT_EQ(request.headers["x-corvane-client"], "wayloft-doctor");
        EXPECT_EQ(request.headers["content-type"], "application/json");
        EXPECT_TRUE(fs::is_empty(temporary()));
    }
}

bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The default port is fixed, so this one runs in a network of its own.
TEST_F(ProbeTest, DefaultPortInAPrivateNetwork) {
    if (::getuid() != 0) GTEST_SKIP() << "a private network needs root";
    if (!fs::exists(CorvaneClient::curlPath)) GTEST_SKIP() << "curl is not installed";
    constexpr int kNoNamespace = 77;
    const int status = corvane::testing::runInChild([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) return kNoNamespace;
        LoopbackProbeServer server(200, R"({"choices":[]})", 4000);
        ProcessRunner runner;
        CorvaneClient client(paths(), runner);
        client.probeInference(20, std::string("ns-credential"));
        auto request = server.request();
        const bool seen = request.target == "/v1/chat/completions" && request.body == kBody &&
                          request.headers["authorization"] == "Bearer ns-credential";
        return seen ? 0 : 2;
    });
    if (status == kNoNamespace) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace wayloft
