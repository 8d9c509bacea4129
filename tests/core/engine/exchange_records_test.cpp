// Records and log entries built at the end of an exchange, from plain values.
#include "core/engine/exchange_records.hpp"

#include "core/engine/anthropic_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A minimal configuration with an OpenAI upstream and a preferred Anthropic model, shared by the
// records built below.
std::shared_ptr<const ProxyConfiguration> configuration() {
    return std::make_shared<const ProxyConfiguration>(ProxyConfigurationSettings{
        .host = "127.0.0.1", .upstreamProvider = UpstreamProvider::openAI, .preferredAnthropicUpstreamModel = "m"});
}

// An exchange that began `ago` on the monotonic clock while the wall clock read `wallClock`:
// a wall clock set back or forward since then no longer agrees with `ago`.
ExchangeStart startedAgo(std::chrono::milliseconds ago, dates::TimePoint wallClock) {
    // The monotonic start is put `ago` before now, while the wall-clock start is whatever the
    // caller passes, so the two clocks can be made to disagree.
    return {wallClock, ExchangeStart::Monotonic::now() - ago};
}

// Every record path must measure its duration on the monotonic clock and date the record by the
// wall clock.
TEST(ExchangeRecordsTest, DurationsFollowTheMonotonicClockWhateverTheWallClockDid) {
    ChatExchange chat;
    chat.path = "/v1/chat/completions";
    chat.config = configuration();
    AnthropicExchange anthropic;
    anthropic.config = chat.config;
    StreamingChatAccounting streaming(chat, false);
    using Kind = StreamingChatAccounting::EndKind;
    // Five record builders, each taking only the start, so the same starts can be fed to every
    // path.
    const std::vector<std::pair<const char*, std::function<RequestRecord(const ExchangeStart&)>>> builders = {
        {"buffered answer", [&](const auto& start) { return BufferedChatRecords::success(chat, start, nullptr, {}); }},
        {"buffered failure", [&](const auto& start) { return BufferedChatRecords::failure(chat, start, {}); }},
        {"stream", [&](const auto& start) { return streaming.record(Kind::normalEnd, start); }},
        {"stream failed before its head", [&](const auto& start) { return streaming.record(Kind::failureBeforeHead, start); }},
        {"messages", [&](const auto& start) { return baseAnthropicRecord(anthropic, start, true, "m"); }},
    };
    const auto now = dates::now();
    // For a monotonic start 3 s ago, a duration taken from wall clocks would give about −27 s in
    // the first case, 691 203 s in the second, and 3 s in the third.
    const std::vector<std::pair<const char*, dates::TimePoint>> wallClocks = {
        {"set back 30 s during a 3 s exchange", now + 27s},
        {"set forward 8 days", now - std::chrono::hours(24 * 8) - 3s},
        {"steady", now - 3s},
    };
    for (const auto& [step, wallClock] : wallClocks) {
        for (const auto& [road, build] : builders) {
            SCOPED_TRACE(std::string(step) + ", " + road);
            const auto record = build(startedAgo(3000ms, wallClock));
            EXPECT_EQ(record.timestamp, wallClock) << "the record is dated by the wall clock";
            // The monotonic start lies 3000 ms in the past, so a correct duration is at least 3.0
            // s in every case.
            EXPECT_GE(record.durationSeconds, 3.0);
            // The 600 s ceiling allows for a slow machine but still rules out the 8-day difference
            // of 691 203 s.
            EXPECT_LT(record.durationSeconds, 3.0 + 600.0) << "bounded by a hang, not by speed";
        }
    }
}

// secondsUntil clamps an end before the start to zero instead of going negative. A 1500 ms gap
// gives exactly 1.5.
TEST(ExchangeRecordsTest, AStartLaterThanNowLastsNoTime) {
    const ExchangeStart start{dates::now(), ExchangeStart::Monotonic::now()};
    EXPECT_EQ(start.secondsUntil(start.monotonic - 1s), 0.0);
    EXPECT_EQ(start.secondsUntil(start.monotonic + 1500ms), 1.5);
}

// The log entry cuts a buffered answer at the same default byte cap used for streamed output.
TEST(ExchangeRecordsTest, ABufferedAnswerIsCappedForTheLogAsAStreamIs) {
    const auto config = configuration();
    const ExchangeStart start = ExchangeStart::now();
    const auto cap = static_cast<std::size_t>(StreamedOutputCapture::defaultCapBytes);
    struct Case {
        std::size_t bytes;
        bool cut;
    };
    // The cut happens only above the cap. Exactly cap bytes is kept whole; cap + 1 is cut to cap
    // and flagged as truncated.
    for (const auto& [bytes, cut] : {Case{12, false}, Case{cap, false}, Case{cap + 1, true}, Case{3 * cap, true}}) {
        SCOPED_TRACE(bytes);
        const std::string answer(bytes, 'a');
        const auto entry = bufferedLogEntry(*config, "/v1/chat/completions", "m", 200, start, "{}", answer);
        ASSERT_TRUE(entry.outputBody);
        EXPECT_EQ(entry.outputBody->size(), std::min(bytes, cap));
        EXPECT_EQ(entry.outputTruncated, cut);
        // The log entry's start time is the wall-clock half of the start.
        EXPECT_EQ(entry.startedAt, start.wallClock);
    }
}

}  // namespace
}  // namespace corvane
