#include "core/platform/process_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/private_network.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A child that ends with the test, also when an expectation fails half-way.
class Sleeper {
public:
    explicit Sleeper(std::vector<std::string> argv) : pid_(testing::spawnProcess(argv, {})) {}
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        testing::waitProcess(pid_);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

TEST(ProcessIdentity, TellsTheExecutableAndTheNetworkNamespace) {
    EXPECT_EQ(processes::executableMatch(::getpid()), processes::ExecutableMatch::same);
    EXPECT_TRUE(processes::sharesNetworkNamespace(::getpid()));

    const Sleeper other({"/bin/sleep", "30"});
    for (int i = 0; i < 500 && processes::executableMatch(other.pid()) == processes::ExecutableMatch::same; ++i)
        std::this_thread::sleep_for(10ms);  // until the forked child has run exec
    EXPECT_EQ(processes::executableMatch(other.pid()), processes::ExecutableMatch::different);
    EXPECT_TRUE(processes::sharesNetworkNamespace(other.pid()));

    const pid_t gone = testing::startProcess({"/bin/true"});
    testing::waitProcess(gone);
    EXPECT_EQ(processes::executableMatch(gone), processes::ExecutableMatch::different);
    EXPECT_FALSE(processes::sharesNetworkNamespace(gone));

    if (!testing::privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace here";
    const Sleeper elsewhere({"unshare", "--net", "/bin/sleep", "30"});
    bool shared = true;
    for (int i = 0; i < 500 && shared; ++i) {
        std::this_thread::sleep_for(10ms);
        shared = processes::sharesNetworkNamespace(elsewhere.pid());
    }
    EXPECT_FALSE(shared);
}

// A process that keeps its memory private closes its exe and ns links to its own user; what
// it runs is then hidden, and its network namespace is still told.
TEST(ProcessIdentity, APrivateProcessOfTheSameUser) {
    const int status = testing::runUnprivileged({}, [] {
        int ready[2];
        if (::pipe(ready) != 0) return 10;
        const pid_t child = ::fork();
        if (child == 0) {
            processes::hardenAtStart();
            [[maybe_unused]] const auto written = ::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) return 11;
        int result = 0;
        if (processes::executableMatch(child) != processes::ExecutableMatch::hidden) result = 12;
        else if (!processes::sharesNetworkNamespace(child)) result = 13;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return result;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane
