/*
 * Tests GoogleThoughtSignatureStore, which maps a call id to a signature through store(signature,
 * id) and lookup(id). The first two constructor arguments act as a lifetime in seconds and a
 * capacity. ManualClock hands the store a clock that reads its now member on every call, so a test
 * moves time by adding to now. Which entry is evicted follows the time an id was last stored, not
 * when it was last looked up. Expired entries are pruned during both lookup and store.
 */
#include "core/translation/google_thought_signature_store.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

class ManualClock {
public:
    GoogleThoughtSignatureStore::Clock function() {
        // The lambda captures this, so the ManualClock must outlive the store; as a fixture member
        // it does.
        return [this] { return now; };
    }
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point() + 1000h};
};

class GoogleThoughtSignatureStoreTest : public ::testing::Test {
protected:
    testing::TempHome home;
    ManualClock clock;
};

TEST_F(GoogleThoughtSignatureStoreTest, EntryLivesExactlyItsLifetime) {
    GoogleThoughtSignatureStore store(300, 1000, clock.function());
    store.store("sig-A", "call_1");
    // Exactly 300 s later is the boundary case.
    clock.now += 300s;
    EXPECT_EQ(store.lookup("call_1"), "sig-A");  // exactly ttl old is still valid
    clock.now += 1s;
    EXPECT_EQ(store.lookup("call_1"), std::nullopt);
    EXPECT_EQ(store.size(), 0u);  // the failed lookup pruned it
}

TEST_F(GoogleThoughtSignatureStoreTest, RestoreReplacesRenewsAndMovesToNewest) {
    // Trace: old is stored at t=0 and new at t=200, so the lookup at t=400 sees an age of 200 and
    // passes. Storing call_2 and call_3 then makes three entries against a capacity of 2, so
    // call_1 goes.
    GoogleThoughtSignatureStore store(300, 2, clock.function());
    store.store("old", "call_1");
    clock.now += 200s;
    store.store("new", "call_1");
    clock.now += 200s;
    EXPECT_EQ(store.lookup("call_1"), "new");  // renewed: 200 s old, not 400
    store.store("b", "call_2");
    store.store("c", "call_3");
    // call_1 was stored before call_2 and call_3, so it is the oldest now.
    EXPECT_EQ(store.lookup("call_1"), std::nullopt);
    EXPECT_EQ(store.lookup("call_2"), "b");
}

TEST_F(GoogleThoughtSignatureStoreTest, CapacityEvictsOldestStore) {
    GoogleThoughtSignatureStore store(300, 2, clock.function());
    store.store("A", "a");
    store.store("B", "b");
    store.store("C", "c");
    EXPECT_EQ(store.lookup("a"), std::nullopt);
    EXPECT_EQ(store.lookup("b"), "B");
    EXPECT_EQ(store.lookup("c"), "C");

    // Storing a again before c makes b the oldest, so c evicts b, and a answers with its newer
    // value A2.
    GoogleThoughtSignatureStore second(300, 2, clock.function());
    second.store("A", "a");
    second.store("B", "b");
    second.store("A2", "a");
    second.store("C", "c");
    EXPECT_EQ(second.lookup("a"), "A2");
    EXPECT_EQ(second.lookup("b"), std::nullopt);
    EXPECT_EQ(second.lookup("c"), "C");
}

TEST_F(GoogleThoughtSignatureStoreTest, LookupDoesNotRenew) {
    GoogleThoughtSignatureStore store(300, 2, clock.function());
    store.store("A", "a");
    store.store("B", "b");
    // This lookup does not move a ahead of b, so storing C still evicts a.
    EXPECT_EQ(store.lookup("a"), "A");
    store.store("C", "c");
    EXPECT_EQ(store.lookup("a"), std::nullopt);
}

TEST_F(GoogleThoughtSignatureStoreTest, EmptyValuesAreIgnored) {
    GoogleThoughtSignatureStore store(300, 10, clock.function());
    // An empty signature or an empty id each leaves the store unchanged.
    store.store("", "call_1");
    store.store("sig", "");
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.lookup(""), std::nullopt);
}

TEST_F(GoogleThoughtSignatureStoreTest, RemoveAndRemoveAll) {
    GoogleThoughtSignatureStore store(300, 10, clock.function());
    store.store("A", "a");
    store.store("B", "b");
    store.remove("a");
    EXPECT_EQ(store.lookup("a"), std::nullopt);
    EXPECT_EQ(store.lookup("b"), "B");
    store.removeAll();
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(GoogleThoughtSignatureStoreTest, StoreExpiresOthersOnTheWay) {
    GoogleThoughtSignatureStore store(300, 10, clock.function());
    store.store("A", "a");
    // After 301 s, A is past its 300 s lifetime; storing B prunes it, which leaves a size of 1.
    clock.now += 301s;
    store.store("B", "b");
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(GoogleThoughtSignatureStoreTest, ConcurrentUseStaysBounded) {
    // Four threads store 2000 distinct ids each, 8000 stores against a capacity of 50, so the
    // store must end exactly full. The clock passed here is an empty Clock.
    GoogleThoughtSignatureStore store(300, 50, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string id = "call_" + std::to_string(t) + "_" + std::to_string(i);
                store.store("sig" + id, id);
                const auto found = store.lookup(id);
                // Another thread may evict the id between store and lookup, so a miss is allowed,
                // but a hit must carry this id's own signature.
                if (found) {
                    EXPECT_EQ(*found, "sig" + id);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.size(), 50u);
}

}  // namespace
}  // namespace corvane
