/*
 * Implements a ticket lock: acquire draws the next ticket and sleeps until serving_ reaches it,
 * and release advances serving_ and wakes every waiter so the next ticket holder proceeds.
 */
#include "cli/mcp/lifecycle_gate.hpp"

namespace corvane::cli::mcp {

void LifecycleGate::acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turnChanged_.wait(lock, [&] { return serving_ == ticket; });
}

void LifecycleGate::release() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    turnChanged_.notify_all();
}

std::uint64_t LifecycleGate::callers() const {
    std::lock_guard lock(mutex_);
    return nextTicket_ - serving_;
}

bool LifecycleGate::busy() const {
    std::lock_guard lock(mutex_);
    return nextTicket_ != serving_;
}

}  // namespace corvane::cli::mcp
