/*
 * A least-recently-used map, guarded by a mutex, from body digest to compaction outcome. A hash
 * map holds each outcome with an iterator into a recency list. Every lookup hit or store moves
 * that key to the end of the list, so the front is always the next key to evict.
 */
#include "core/compaction/context_compaction_cache.hpp"

#include "core/compaction/context_compaction_engine.hpp"

namespace corvane {

ContextCompactionCache::ContextCompactionCache(std::int64_t capacity)
    : capacity_(capacity < 1 ? 1 : static_cast<std::size_t>(capacity)) {}

ContextCompactionCache& ContextCompactionCache::shared() {
    static ContextCompactionCache cache(sharedCapacity);
    return cache;
}

std::string ContextCompactionCache::key(std::int64_t rulesetVersion, std::string_view body) {
    // The ruleset version is part of the digested material, so outcomes from another ruleset
    // version are never reused.
    std::string material = "v" + std::to_string(rulesetVersion) + "|";
    material.append(body);
    return ContextCompactionEngine::sha256Hex(material);
}

std::optional<ContextCompactionCache::Outcome> ContextCompactionCache::outcome(const std::string& key) {
    std::lock_guard guard(lock_);
    auto found = storage_.find(key);
    if (found == storage_.end()) return std::nullopt;
    recencyOrder_.splice(recencyOrder_.end(), recencyOrder_, found->second.recency);
    return found->second.outcome;
}

void ContextCompactionCache::store(Outcome outcome, const std::string& key) {
    std::lock_guard guard(lock_);
    if (auto found = storage_.find(key); found != storage_.end()) {
        recencyOrder_.splice(recencyOrder_.end(), recencyOrder_, found->second.recency);
        found->second.outcome = std::move(outcome);
        return;
    }
    // Runs only for a new key; for example, with capacity 2, storing A and B, reading A, then
    // storing C evicts B.
    if (recencyOrder_.size() >= capacity_) {
        storage_.erase(recencyOrder_.front());
        recencyOrder_.pop_front();
    }
    recencyOrder_.push_back(key);
    storage_.emplace(key, Entry{std::move(outcome), std::prev(recencyOrder_.end())});
}

std::size_t ContextCompactionCache::size() const {
    std::lock_guard guard(lock_);
    return storage_.size();
}

}  // namespace corvane
