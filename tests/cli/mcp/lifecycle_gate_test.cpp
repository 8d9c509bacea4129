// The lifecycle gate and the consent rules.
#include "cli/mcp/lifecycle_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/mcp/mcp_consent.hpp"
#include "core/format/json.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

using namespace std::chrono_literals;

// Polls `condition` every 10 ms, up to 500 times, so it gives up with false after about five
// seconds. It returns true as soon as the condition holds.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A holder keeps the gate busy while three waiters queue one after another. Once the holder lets
// go, the waiters must run in the order they arrived.
TEST(LifecycleGateTest, WaitersTakeTheGateInArrivalOrder) {
    LifecycleGate gate;
    std::mutex orderMutex;
    std::vector<int> order;
    std::atomic<bool> release{false};

    // The holder spins inside `withLock` until `release` is set, so the gate stays taken while
    // every waiter queues behind it.
    std::thread holder([&] {
        gate.withLock([&] {
            while (!release) std::this_thread::sleep_for(1ms);
        });
    });
    // Waiting for `busy()` before starting any waiter makes sure the holder, not a waiter, is the
    // one that owns the gate.
    ASSERT_TRUE(waitFor([&] { return gate.busy(); }));

    std::vector<std::thread> waiters;
    // The check after each start expects `callers()` to reach i + 2, counting the holder and every
    // waiter started so far. For example, it reads 2 after waiter 0 and 4 after waiter 2.
    for (int i = 0; i < 3; ++i) {
        // `i` is captured by value so each thread records its own index, while `order` and
        // `orderMutex` are shared by reference.
        waiters.emplace_back([&, i] {
            gate.withLock([&] {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            });
        });
        // Each waiter is parked on the gate before the next one comes.
        ASSERT_TRUE(waitFor([&] { return gate.callers() == static_cast<std::uint64_t>(i) + 2; }));
    }
    {
        // `order` is read under `orderMutex` because the waiters write to it under the same mutex.
        std::lock_guard lock(orderMutex);
        EXPECT_TRUE(order.empty()) << "a waiter ran while the gate was held";
    }
    // Setting `release` lets the holder leave `withLock`, after which the parked waiters go
    // through one at a time.
    release = true;
    holder.join();
    for (auto& waiter : waiters) waiter.join();
    // The order 0, 1, 2 matches the order of arrival. `busy()` reading false after every join
    // shows the last waiter gave the gate up.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(gate.busy());
}

// A body that throws must not leave the gate held. The exception reaches the caller, `busy()`
// reads false, and a later `withLock` runs and returns its value of 7.
TEST(LifecycleGateTest, AThrowingBodyFreesTheGateAndPassesItsFailureOn) {
    LifecycleGate gate;
    // The lambda declares `int` as its return type so that `withLock` has a result type, even
    // though the body only throws.
    EXPECT_THROW(gate.withLock([]() -> int { throw std::runtime_error("bind failed"); }), std::runtime_error);
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(gate.withLock([] { return 7; }), 7);
}

TEST(ConsentTest, EnvironmentConsentWordsAndNextActions) {
    testing::TempHome home;
    struct Case {
        std::optional<std::string> value;
        bool allows;
    };
    // Surrounding whitespace and letter case make no difference (" Yes \n", "TRUE"). "1", "yes",
    // "true" and "allow" grant consent, while unset, empty, "on", "0" and "no" do not.
    const Case cases[] = {{std::nullopt, false}, {"", false},    {" Yes \n", true}, {"1", true}, {"TRUE", true},
                          {"allow", true},       {"on", false},  {"0", false},      {"no", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Both variables get the same value, so one table covers Xcode config write consent and
        // session log read consent.
        home.setEnv(MCPXcodeConfigConsent::environmentVariable, c.value);
        home.setEnv(MCPIOSessionLogConsent::environmentVariable, c.value);
        EXPECT_EQ(MCPXcodeConfigConsent::environmentAllowsWrites(), c.allows);
        EXPECT_EQ(MCPIOSessionLogConsent::environmentAllowsReads(), c.allows);
    }

    // With consent in the environment, the install action is a destructive `mcp_tool` call
    // carrying `allow_xcode_config_write` and the port. It is compared as one exact
    // machine-readable string.
    home.setEnv(MCPXcodeConfigConsent::environmentVariable, "1");
    EXPECT_EQ(json::write(MCPXcodeConfigConsent::installNextAction(4123).toJSON(), json::machineReadable),
              R"({"arguments":{"allow_xcode_config_write":true,"port":4123},"destructive":true,)"
              R"("id":"install_xcode_config","kind":"mcp_tool","message":"Only run after the user explicitly )"
              R"(confirms this persistent Xcode Agent routing change.","tool":"xcode_config_install"})");
    EXPECT_EQ(MCPXcodeConfigConsent::removeNextAction().id, "remove_xcode_config");
    EXPECT_EQ(MCPXcodeConfigConsent::removeNextAction().arguments->size(), 1u);

    // Unsetting the variable turns both actions into user steps that ask for authorization.
    home.setEnv(MCPXcodeConfigConsent::environmentVariable, std::nullopt);
    const auto install = MCPXcodeConfigConsent::installNextAction(4123);
    EXPECT_EQ(install.id, "authorize_xcode_config_install");
    EXPECT_EQ(install.kind, NextAction::Kind::user);
    EXPECT_EQ(install.command, "CORVANE_MCP_ALLOW_XCODE_CONFIG=1 corvane serve --mcp");
    // A user action carries a shell command instead of a tool and arguments, and it stays marked
    // destructive.
    EXPECT_FALSE(install.tool);
    EXPECT_FALSE(install.arguments);
    EXPECT_TRUE(install.destructive);
    EXPECT_EQ(install.message,
              "Ask the user to authorize Xcode Agent config writes before installing routing config. They can either "
              "run `corvane config install` themselves or restart MCP with CORVANE_MCP_ALLOW_XCODE_CONFIG=1, then "
              "approve a call with allow_xcode_config_write: true.");
    const auto remove = MCPXcodeConfigConsent::removeNextAction();
    EXPECT_EQ(remove.id, "authorize_xcode_config_remove");
    EXPECT_TRUE(remove.message->starts_with("Ask the user to authorize Xcode Agent config writes before removing"));
}

}  // namespace
}  // namespace corvane::cli::mcp
