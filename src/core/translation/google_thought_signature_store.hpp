#pragma once
// Gemini thought signatures by tool-call id. Google validates them when a conversation
// continues with those tool calls, and Anthropic clients never send them back, so the
// proxy remembers them between a response and the next request. Shared by every
// request of one proxy; bounded in age and count.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane {

class GoogleThoughtSignatureStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` is for tests; the default reads the monotonic clock.
    GoogleThoughtSignatureStore(double ttl, std::ptrdiff_t maxEntries, Clock now = {});

    void store(const std::string& signature, const std::string& toolCallID);
    std::optional<std::string> lookup(const std::string& toolCallID);
    void remove(const std::string& toolCallID);
    void removeAll();

    double ttl() const { return ttl_; }
    std::ptrdiff_t maxEntries() const { return maxEntries_; }
    std::size_t size() const;

private:
    struct Entry {
        std::string signature;
        std::chrono::steady_clock::time_point insertedAt;
        std::list<std::string>::iterator order;
    };

    bool isExpired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    void pruneExpired(std::chrono::steady_clock::time_point now);
    void pruneCapacity();
    void erase(std::unordered_map<std::string, Entry>::iterator it);

    mutable std::mutex lock_;
    double ttl_;
    std::ptrdiff_t maxEntries_;
    Clock now_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> insertionOrder_;  // oldest first; each id once
};

}  // namespace corvane
