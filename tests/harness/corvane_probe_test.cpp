#include "harness/core/error.hpp"
#include "harness/core/proxy_client/corvane_client.hpp"
#include "loopback_probe_server.hpp"
#include "support/child_process.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

namespace wayloft {
namespace {

using corvane::testing::TempHome;
using testing::LoopbackProbeServer;
namespace fs = std::filesystem;

// The exact body every probe must send: model corvane-active, one user message and max_tokens 1.
const std::string kBody =
    R"({"model":"corvane-active","messages":[{"role":"user","content":"Reply OK"}],"max_tokens":1})";

// The probe runs no child: any call here is a fault.
class NoChildren final : public CommandRunning {
public:
    // Returns an empty result so the test can go on to its other checks after recording the
    // failure.
    CommandResult run(const fs::path& executable, const std::vector<std::string>&,
                      const std::optional<Environment>&) override {
        ADD_FAILURE() << "ran " << executable;
        return {};
    }
};

class ProbeTest : public ::testing::Test {
protected:
    // The directory starts empty, so fs::is_empty after a probe detects any file the probe leaves
    // behind.
    void SetUp() override {
        fs::create_directories(temporary());
        temp.setEnv("TMPDIR", temporary().string());
    }
    fs::path temporary() const { return temp.root() / "tmp"; }
    WayloftPaths paths() const { return WayloftPaths(temp.root() / "wayloft"); }

    TempHome temp;
};

// Every outcome in this process: no child, no file, the proxy's own words on a failure.
TEST_F(ProbeTest, OutcomesOfTheProbe) {
    struct Case {
        int status;  // 0: the proxy answers nothing; -1: nothing listens
        std::string body;
        int timeout;
        std::optional<std::string> error;  // "<port>" stands for the server's port
    };
    // A 200 with an empty choices array passes, because the key must exist but need not hold
    // anything. The 500 body loses its trailing newline and is joined with an em dash, while a
    // blank 401 body adds no dash at all. The last case never answers and uses a timeout of 1
    // second.
    const Case cases[] = {
        {200, R"({"choices":[]})", 20, std::nullopt},
        {200, R"({"id":"x","object":"chat.completion"})", 20, "Live completion probe returned no choices"},
        {500, "{\"error\":{\"message\":\"no\"}}\n", 20,
         "Live completion probe failed: the proxy at 127.0.0.1:<port> answered HTTP 500 \u2014 "
         "{\"error\":{\"message\":\"no\"}}"},
        {401, " \n", 20, "Live completion probe failed: the proxy at 127.0.0.1:<port> answered HTTP 401"},
        {-1, "", 20, "Live completion probe failed: could not connect to 127.0.0.1"},
        {0, "", 1, "Live completion probe failed: the answer from 127.0.0.1 took longer than 1 second"},
    };
    NoChildren runner;
    CorvaneClient client(paths(), runner);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        std::optional<LoopbackProbeServer> server;
        std::optional<corvane::testing::ReservedLoopbackPort> closed;
        // A negative status reserves a port with no listener, which gives the connection failure.
        if (c.status >= 0) server.emplace(c.status, c.body);
        else closed.emplace();
        const int port = server ? server->port() : closed->port();
        try {
            client.probeInference(c.timeout, std::string("secret-token"), port);
            EXPECT_FALSE(c.error);
        } catch (const WayloftError& error) {
            ASSERT_TRUE(c.error) << error.message();
            std::string expected = *c.error;
            // Swaps the six characters of "<port>" for the port's digits.
            if (auto at = expected.find("<port>"); at != std::string::npos)
                expected.replace(at, 6, std::to_string(port));
            EXPECT_EQ(error, WayloftError::commandFailed(expected));
        }
        // Only servers that answered are checked for the bearer header.
        if (server && c.status > 0) {
            EXPECT_EQ(server->request().headers["authorization"], "Bearer secret-token");
        }
        EXPECT_TRUE(fs::is_empty(temporary()));
    }
}

TEST_F(ProbeTest, WithoutACredentialTheResolvedOneOrTheEnginePlaceholderIsSent) {
    NoChildren runner;
    CorvaneClient client(paths(), runner);
    // The secrets directory is named but does not exist yet, so the first probe falls back to the
    // corvane-local placeholder.
    temp.setEnv("CORVANE_SECRETS_DIR", temp.secretsDir().string());
    {
        LoopbackProbeServer server(200, R"({"choices":[]})");
        client.probeInference(20, std::nullopt, server.port());
        EXPECT_EQ(server.request().headers["authorization"], "Bearer corvane-local");
    }
    fs::create_directories(temp.secretsDir());
    // The stored value " from-file\n" is trimmed before use, which gives "Bearer from-file".
    std::ofstream(temp.secretsDir() / "secrets.json") << R"({"LITELLM_MASTER_KEY":" from-file\n"})";
    LoopbackProbeServer server(200, R"({"choices":[]})");
    client.probeInference(20, std::nullopt, server.port());
    EXPECT_EQ(server.request().headers["authorization"], "Bearer from-file");
}

// A loopback stand-in for the proxy, on the port the route status names.
TEST_F(ProbeTest, ReachesTheProxyOnTheRoutesPort) {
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
        // The script ignores its arguments and always reports the server's port, so routeStatus
        // and routePort feed the probe its port.
        std::ofstream(corvane) << "#!/bin/sh\nprintf '{\"port\":" << server.port() << ",\"reachable\":true}'\n";
        fs::permissions(corvane, fs::perms::owner_all);
        const int port = routePort(client.routeStatus(corvane));
        ASSERT_EQ(port, server.port());
        try {
            client.probeInference(20, std::string("the-credential"), port);
            EXPECT_FALSE(c.errorPrefix);
        } catch (const WayloftError& error) {
            ASSERT_TRUE(c.errorPrefix) << error.message();
            // Only the prefix is fixed, but a 500 must also carry the proxy's own error text.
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

// Reads the loopback interface's flags with SIOCGIFFLAGS, adds IFF_UP and writes them back with
// SIOCSIFFLAGS. The datagram socket serves only as a handle for ioctl, and any failed step returns
// false.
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
    // unshare(CLONE_NEWNET) needs privileges, so the test is skipped for any user other than root.
    if (::getuid() != 0) GTEST_SKIP() << "a private network needs root";
    constexpr int kNoNamespace = 77;
    // The lambda's return value comes back as status. The namespace and the fixed port stay inside
    // the child, away from the test process.
    const int status = corvane::testing::runInChild([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) return kNoNamespace;
        LoopbackProbeServer server(200, R"({"choices":[]})", 4000);
        ProcessRunner runner;
        CorvaneClient client(paths(), runner);
        // Called without a port, the probe must reach this server on 4000.
        client.probeInference(20, std::string("ns-credential"));
        auto request = server.request();
        const bool seen = request.target == "/v1/chat/completions" && request.body == kBody &&
                          request.headers["authorization"] == "Bearer ns-credential";
        // 2 marks a wrong request, distinct from 77, which means no namespace could be made.
        return seen ? 0 : 2;
    });
    if (status == kNoNamespace) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace wayloft
