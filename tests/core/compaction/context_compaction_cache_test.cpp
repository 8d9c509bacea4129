/*
 * Checks ContextCompactionCache, a bounded least-recently-used map from key to Outcome, where an
 * Outcome is either a miss or a compacted body with rule ids. key hashes a ruleset version with a
 * body, store inserts or replaces, and outcome looks an entry up and refreshes its recency. shared
 * returns one process-wide instance holding 16 entries. The last test checks the bound under
 * concurrent use.
 */
#include "core/compaction/context_compaction_cache.hpp"

#include "core/format/digest.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

using Outcome = ContextCompactionCache::Outcome;

class ContextCompactionCacheTest : public ::testing::Test {
    testing::TempHome home_;
};

TEST_F(ContextCompactionCacheTest, KeyHashesVersionAndBody) {
    // The key is the SHA-256 hex of "v<version>|<body>", so a new ruleset version never reuses an
    // older entry.
    EXPECT_EQ(ContextCompactionCache::key(2, "body"), sha256Hex("v2|body"));
    EXPECT_NE(ContextCompactionCache::key(2, "body"), ContextCompactionCache::key(3, "body"));
}

TEST_F(ContextCompactionCacheTest, CapacityOneKeepsOnlyTheNewestKey) {
    // Any requested capacity below 1 is raised to 1.
    for (std::int64_t requested : {1, 0, -3}) {
        ContextCompactionCache cache(requested);
        EXPECT_EQ(cache.capacity(), 1u);
        cache.store(Outcome::miss(), "a");
        cache.store(Outcome::compacted("b-body", {"r"}), "b");
        EXPECT_FALSE(cache.outcome("a"));
        ASSERT_TRUE(cache.outcome("b"));
        EXPECT_EQ(*cache.outcome("b"), Outcome::compacted("b-body", {"r"}));
        EXPECT_EQ(cache.size(), 1u);
    }
}

TEST_F(ContextCompactionCacheTest, LookupMakesAKeyOutliveOlderOnes) {
    ContextCompactionCache cache(2);
    cache.store(Outcome::miss(), "a");
    cache.store(Outcome::miss(), "b");
    ASSERT_TRUE(cache.outcome("a"));  // a is now the most recent
    cache.store(Outcome::miss(), "c");
    EXPECT_TRUE(cache.outcome("a"));
    // b was the oldest once a had been read, so storing c evicted it.
    EXPECT_FALSE(cache.outcome("b"));
    EXPECT_TRUE(cache.outcome("c"));
}

TEST_F(ContextCompactionCacheTest, StoringAnExistingKeyReplacesWithoutEvicting) {
    ContextCompactionCache cache(2);
    cache.store(Outcome::miss(), "a");
    cache.store(Outcome::miss(), "b");
    // Replacing a keeps the size at 2 and also refreshes a, which leaves b as the oldest entry.
    cache.store(Outcome::compacted("x", {"one"}), "a");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(*cache.outcome("a"), Outcome::compacted("x", {"one"}));
    cache.store(Outcome::miss(), "c");  // b was least recently used
    EXPECT_FALSE(cache.outcome("b"));
    EXPECT_TRUE(cache.outcome("a"));
}

TEST_F(ContextCompactionCacheTest, SharedCacheHoldsSixteen) {
    EXPECT_EQ(ContextCompactionCache::shared().capacity(), 16u);
    // Both calls give the same address, so there is one shared instance.
    EXPECT_EQ(&ContextCompactionCache::shared(), &ContextCompactionCache::shared());
}

TEST_F(ContextCompactionCacheTest, ConcurrentUseStaysWithinCapacity) {
    ContextCompactionCache cache(4);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&cache, thread] {
            for (int round = 0; round < 1000; ++round) {
                // Nine distinct keys from four threads on a four-entry cache force constant
                // eviction, and any entry found must still hold its own key's body.
                const std::string key = std::to_string((thread * 7 + round) % 9);
                cache.store(Outcome::compacted(key, {}), key);
                if (auto found = cache.outcome(key)) EXPECT_EQ(found->body, key);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(cache.size(), 4u);
}

}  // namespace
}  // namespace corvane
