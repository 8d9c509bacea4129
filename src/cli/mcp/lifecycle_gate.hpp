#pragma once
// Lets one proxy lifecycle operation (start, stop, restart, status probe, routing check)
// run at a time in the MCP server. Waiters sleep on a condition variable and take the
// gate in the order they arrived; there is no time limit, and the gate is freed on every
// way out of the body.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace corvane::cli::mcp {

class LifecycleGate {
public:
    LifecycleGate() = default;
    LifecycleGate(const LifecycleGate&) = delete;
    LifecycleGate& operator=(const LifecycleGate&) = delete;

    // Runs `body` alone among the gated bodies and returns what it returns; its exception
    // passes through after the gate is freed.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        Holder holder(*this);
        return std::forward<Body>(body)();
    }

    // Whether a body runs now, and how many callers hold or wait for the gate (tests).
    bool busy() const;
    std::uint64_t callers() const;

private:
    class Holder {
    public:
        explicit Holder(LifecycleGate& gate) : gate_(gate) { gate_.acquire(); }
        ~Holder() { gate_.release(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        LifecycleGate& gate_;
    };

    void acquire();
    void release();

    mutable std::mutex mutex_;
    std::condition_variable turnChanged_;
    // Tickets in arrival order: the holder of `serving_` runs, later tickets wait.
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace corvane::cli::mcp
