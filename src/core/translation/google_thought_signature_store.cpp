/*
 * Keeps signatures in a hash map keyed by tool-call id, plus a list of the ids in insertion order.
 * Each map entry holds an iterator to its list node, so erase drops both in constant time. store
 * and lookup sweep out entries older than ttl seconds, and store then evicts the oldest ids until
 * the count is at most maxEntries. One mutex guards both containers, and the clock is read before
 * it is taken.
 */
#include "core/translation/google_thought_signature_store.hpp"

namespace corvane {

// An empty Clock, the default argument, falls back to the steady clock.
GoogleThoughtSignatureStore::GoogleThoughtSignatureStore(double ttl, std::ptrdiff_t maxEntries, Clock now)
    : ttl_(ttl), maxEntries_(maxEntries), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void GoogleThoughtSignatureStore::store(const std::string& signature, const std::string& toolCallID) {
    // Empty signatures or ids are ignored, not stored.
    if (signature.empty() || toolCallID.empty()) return;
    const auto now = now_();
    std::lock_guard guard(lock_);
    pruneExpired(now);
    // Storing an id again drops its old entry and list node first. The id moves to the back as
    // newest, its age restarts, and the list keeps each id once.
    if (auto it = entries_.find(toolCallID); it != entries_.end()) erase(it);
    insertionOrder_.push_back(toolCallID);
    // prev(end) is the node just pushed; list iterators stay valid when other nodes are erased.
    entries_.emplace(toolCallID, Entry{signature, now, std::prev(insertionOrder_.end())});
    pruneCapacity();
}

std::optional<std::string> GoogleThoughtSignatureStore::lookup(const std::string& toolCallID) {
    if (toolCallID.empty()) return std::nullopt;
    const auto now = now_();
    std::lock_guard guard(lock_);
    // A live hit returns without a sweep; a miss or an expired hit sweeps, which also removes that
    // expired entry.
    if (auto it = entries_.find(toolCallID); it != entries_.end() && !isExpired(it->second, now))
        return it->second.signature;
    pruneExpired(now);
    return std::nullopt;
}

void GoogleThoughtSignatureStore::remove(const std::string& toolCallID) {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(toolCallID); it != entries_.end()) erase(it);
}

void GoogleThoughtSignatureStore::removeAll() {
    std::lock_guard guard(lock_);
    entries_.clear();
    insertionOrder_.clear();
}

std::size_t GoogleThoughtSignatureStore::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

bool GoogleThoughtSignatureStore::isExpired(const Entry& entry, std::chrono::steady_clock::time_point now) const {
    // Age is in seconds as a double, and the test is strict: with ttl 60, an entry aged exactly
    // 60.0 is still live.
    const double age = std::chrono::duration<double>(now - entry.insertedAt).count();
    return age > ttl_;
}

void GoogleThoughtSignatureStore::pruneExpired(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (isExpired(it->second, now)) {
            insertionOrder_.erase(it->second.order);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void GoogleThoughtSignatureStore::pruneCapacity() {
    // With maxEntries 2 and ids a, b, c stored in that order, storing c leaves three entries and
    // erases a.
    while (static_cast<std::ptrdiff_t>(entries_.size()) > maxEntries_ && !insertionOrder_.empty())
        erase(entries_.find(insertionOrder_.front()));
}

void GoogleThoughtSignatureStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
    // The list node goes first because its iterator is read from the map entry that the next line
    // destroys.
    insertionOrder_.erase(it->second.order);
    entries_.erase(it);
}

}  // namespace corvane
