/*
 * Checks PromptCacheRequestContext. It keeps the outcome of the latest recorded
 * PromptCacheMutation, picks a session id from a request attribution or a fallback, and can be
 * bound to the current thread through its Scope. The tests show that the binding belongs to one
 * thread and ends with the scope. They also show that concurrent records never leave an outcome
 * whose fields come from different calls.
 */
#include "core/caching/prompt_cache_request_context.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

class PromptCacheRequestContextTest : public ::testing::Test {
    testing::TempHome home_;
};

TEST_F(PromptCacheRequestContextTest, RecordsTheLatestOutcome) {
    PromptCacheRequestContext context;
    EXPECT_FALSE(context.outcome());
    // Only the strategy and the applied flag of the later record survive, and the notes are not
    // part of Outcome.
    context.record(PromptCacheMutation{"{}", {}, true, "prompt_cache_key", {}});
    context.record(PromptCacheMutation{"{}", {}, false, "existing_prompt_cache_key", {"note"}});
    ASSERT_TRUE(context.outcome());
    EXPECT_EQ(*context.outcome(), (PromptCacheRequestContext::Outcome{"existing_prompt_cache_key", false}));
    // Recording mutations does not set the incoming session header.
    EXPECT_FALSE(context.incomingSessionHeader());
}

TEST_F(PromptCacheRequestContextTest, SessionComesFromTheAttributionElseTheFallback) {
    const std::string attributed = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // With no attribution the fallback is returned, and with one its second field is used.
    EXPECT_EQ(PromptCacheRequestContext::sessionID(std::nullopt, "proxy"), "proxy");
    EXPECT_EQ(PromptCacheRequestContext::sessionID(RequestAttribution{"wayloft", attributed, "lead"}, "proxy"),
              attributed);
    // The one-argument overload reads RequestAttributionContext, which is empty until the Scope
    // below binds an attribution.
    EXPECT_EQ(PromptCacheRequestContext::sessionID("proxy"), "proxy");
    RequestAttributionContext::Scope scope(RequestAttribution{"fernhold", attributed, "lead"});
    EXPECT_EQ(PromptCacheRequestContext::sessionID("proxy"), attributed);
}

TEST_F(PromptCacheRequestContextTest, ThreadBindingIsScoped) {
    EXPECT_FALSE(PromptCacheRequestContext::current());
    auto context = std::make_shared<PromptCacheRequestContext>();
    {
        PromptCacheRequestContext::Scope scope(context);
        EXPECT_EQ(PromptCacheRequestContext::current(), context);
        // A new thread sees no context, so the binding is per thread rather than process-wide.
        std::thread([] { EXPECT_FALSE(PromptCacheRequestContext::current()); }).join();
    }
    // Leaving the Scope clears the binding again.
    EXPECT_FALSE(PromptCacheRequestContext::current());
}

TEST_F(PromptCacheRequestContextTest, ConcurrentRecordsLeaveOneWholeOutcome) {
    PromptCacheRequestContext context;
    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index) {
        threads.emplace_back([&, index] {
            for (int round = 0; round < 500; ++round) {
                // Even threads record applied true with "even" and odd threads applied false with
                // "odd". A reader seeing a mismatched pair would mean the two fields were stored
                // separately.
                context.record(PromptCacheMutation{"", {}, index % 2 == 0, index % 2 == 0 ? "even" : "odd", {}});
                auto seen = context.outcome();
                ASSERT_TRUE(seen);
                EXPECT_EQ(seen->applied, seen->strategy == "even");
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace corvane
