#include "core/platform/serial_queue.hpp"

#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(SerialQueueTest, JobsRunOneAtATimeInTheOrderSubmitted) {
    SerialQueue queue;
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) queue.submit([&order, i] { order.push_back(i); });
    queue.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// With no thread to spare the caller runs the jobs itself, in order, instead of failing.
TEST(SerialQueueTest, WithoutASpareThreadTheCallerRunsTheQueue) {
    const int status = testing::runUnprivileged({}, [] {
        const rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
        try {
            std::thread([] {}).join();
            return 4;  // the limit does not hold here (it never binds root)
        } catch (const std::system_error&) {
        }
        SerialQueue queue;
        std::vector<int> order;
        const auto caller = std::this_thread::get_id();
        bool onCaller = true;
        for (int i = 0; i < 5; ++i) {
            queue.submit([&, i] {
                order.push_back(i);
                onCaller = onCaller && std::this_thread::get_id() == caller;
            });
        }
        queue.drain();
        return order == std::vector<int>{0, 1, 2, 3, 4} && onCaller ? 0 : 1;
    });
    if (status == 4) GTEST_SKIP() << "the thread limit does not apply to this user";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane
