#include "core/records/record_loss_warning.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

RecordLossWarning::Clock::time_point fakeNow{};
RecordLossWarning::Clock::time_point readFakeClock() { return fakeNow; }

TEST(RecordLossWarningTest, FirstLossAtOnceThenOneLineAnIntervalWithTheCountAndOneWhenSavingWorksAgain) {
    RecordLossWarning warning("exchanges not logged", 60s, &readFakeClock);
    const auto lose = [&](std::uint64_t count = 1) { warning.report("logging is on, but off", "no key", count); };
    const auto works = [&] { warning.recovered("Logging works again"); };
    struct Step {
        std::function<void()> act;
        std::string written;
    };
    const std::vector<Step> steps = {
        {[&] { lose(0); }, "Warning: logging is on, but off: no key\n"},  // the cause, before anything is lost
        {[&] { lose(); }, ""},
        {[&] { fakeNow += 30s; lose(2); }, ""},
        {[&] { fakeNow += 30s; lose(); },
         "Warning: logging is on, but off: no key (exchanges not logged since the last warning: 4)\n"},
        {[&] { lose(); }, ""},
        {works, "Logging works again (exchanges not logged since the last warning: 1).\n"},
        {works, ""},
        // Lost again soon after: held back, told once an interval has passed.
        {[&] { fakeNow += 1s; lose(); }, ""},
        {works, ""},
        {[&] { fakeNow += 60s; works(); }, "Logging works again (exchanges not logged since the last warning: 1).\n"},
        {[&] { fakeNow += 10min; lose(); },
         "Warning: logging is on, but off: no key (exchanges not logged since the last warning: 1)\n"},
        {works, "Logging works again.\n"},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        ::testing::internal::CaptureStderr();
        steps[index].act();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), steps[index].written) << "step " << index;
    }
}

}  // namespace
}  // namespace corvane
