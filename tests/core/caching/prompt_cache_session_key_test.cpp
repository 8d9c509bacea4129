/*
 * Checks that PromptCacheSessionKey::make takes the first 24 hex digits of the SHA-256 of
 * "corvane:provider:model:session:route". It also checks that bucketed appends a 1-based bucket
 * number derived from that key.
 */
#include "core/caching/prompt_cache_session_key.hpp"

#include "core/format/digest.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

class PromptCacheSessionKeyTest : public ::testing::Test {
    testing::TempHome home_;
};

TEST_F(PromptCacheSessionKeyTest, KeyIsTheFirst24HexDigitsOfTheDigest) {
    const auto key = PromptCacheSessionKey::make("openai", "gpt-5", "session-1", "/chat/completions");
    EXPECT_EQ(key, sha256Hex("corvane:openai:gpt-5:session-1:/chat/completions").substr(0, 24));
    EXPECT_EQ(key.size(), 24u);
}

TEST_F(PromptCacheSessionKeyTest, BucketComesFromTheLastTwoHexDigits) {
    for (const char* session : {"a", "b", "c", "d", "e", "f", "g"}) {
        const auto key = PromptCacheSessionKey::make("xai", "grok", session, "/chat/completions");
        // Digits 22 and 23 parsed as hex give 0 to 255; for example 0x1f is 31, and 31 % 3 + 1
        // gives the suffix "_2".
        const int suffix = std::stoi(key.substr(22), nullptr, 16);
        const auto bucketed = PromptCacheSessionKey::bucketed("xai", "grok", session, "/chat/completions", 3);
        EXPECT_EQ(bucketed, key + "_" + std::to_string(suffix % 3 + 1)) << session;
        // Stable for the same inputs.
        EXPECT_EQ(bucketed, PromptCacheSessionKey::bucketed("xai", "grok", session, "/chat/completions", 3));
    }
}

TEST_F(PromptCacheSessionKeyTest, BucketCountBelowTwoGivesOneBucket) {
    // A negative, zero or one count all give the suffix "_1", the same as a single bucket.
    for (std::int64_t count : {-4, 0, 1}) {
        const auto key = PromptCacheSessionKey::make("openai", "m", "s", "/r");
        EXPECT_EQ(PromptCacheSessionKey::bucketed("openai", "m", "s", "/r", count), key + "_1") << count;
    }
}

TEST_F(PromptCacheSessionKeyTest, RouteChangesTheKey) {
    // The route is part of the hashed text, so one session on two endpoints gets two different
    // keys.
    EXPECT_NE(PromptCacheSessionKey::make("openai", "m", "s", "/chat/completions"),
              PromptCacheSessionKey::make("openai", "m", "s", "/v1/messages"));
}

}  // namespace
}  // namespace corvane
