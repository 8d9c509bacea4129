#pragma once
// The outcome of compacting one system-prompt body, remembered for the few most recent bodies.
// One object is shared by every request of the process; its lock is held only inside the two
// operations, never while a body is being compacted.
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

class ContextCompactionCache {
public:
    struct Outcome {
        enum class Kind { compacted, miss };
        Kind kind = Kind::miss;
        std::string body;                       // compacted only
        std::vector<std::string> matchedRuleIDs;  // compacted only

        static Outcome compacted(std::string body, std::vector<std::string> ids) {
            return {Kind::compacted, std::move(body), std::move(ids)};
        }
        static Outcome miss() { return {}; }
        bool operator==(const Outcome&) const = default;
    };

    static constexpr std::int64_t sharedCapacity = 16;

    // A capacity below 1 becomes 1.
    explicit ContextCompactionCache(std::int64_t capacity);

    // Created on first use with room for sixteen bodies.
    static ContextCompactionCache& shared();

    static std::string key(std::int64_t rulesetVersion, std::string_view body);

    // A hit makes the key the most recently used.
    std::optional<Outcome> outcome(const std::string& key);
    // Evicts the least recently used key when a new key would exceed the capacity.
    void store(Outcome outcome, const std::string& key);

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const;

private:
    struct Entry {
        Outcome outcome;
        std::list<std::string>::iterator recency;
    };

    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> storage_;
    std::list<std::string> recencyOrder_;  // least recently used first
    std::size_t capacity_;
};

}  // namespace corvane
