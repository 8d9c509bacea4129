#pragma once
// The prompt-cache rewrite of an outgoing request and the per-request record of
// what it did. Until the cache adapters exist the rewrite passes every request
// through unchanged; the engine already calls it where the rewrite belongs.
#include "core/caching/prompt_caching_configuration.hpp"
#include "core/config/upstream_provider.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct PromptCacheMutation {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool applied = false;
    std::string strategy;
    std::vector<std::string> notes;
};

namespace PromptCacheAdapter {
// Never fails.
PromptCacheMutation mutate(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                           std::string body, UpstreamProvider provider, const std::optional<std::string>& model,
                           const std::string& sessionID, const PromptCachingConfiguration& configuration);
}  // namespace PromptCacheAdapter

// One per request, shared between the intake and the request's task.
class PromptCacheRequestContext {
public:
    struct Outcome {
        std::string strategy;
        bool applied = false;
    };

    explicit PromptCacheRequestContext(std::optional<std::string> incomingSessionHeader = std::nullopt)
        : incomingSessionHeader_(std::move(incomingSessionHeader)) {}

    void record(const PromptCacheMutation& mutation) {
        std::lock_guard lock(mutex_);
        recordedOutcome_ = Outcome{mutation.strategy, mutation.applied};
    }
    std::optional<Outcome> recordedOutcome() const {
        std::lock_guard lock(mutex_);
        return recordedOutcome_;
    }
    const std::optional<std::string>& incomingSessionHeader() const { return incomingSessionHeader_; }

private:
    std::optional<std::string> incomingSessionHeader_;
    mutable std::mutex mutex_;
    std::optional<Outcome> recordedOutcome_;
};

}  // namespace corvane
