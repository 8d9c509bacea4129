#pragma once
// The per-request record of what the prompt-cache rewrite did, read when the request record is written.
//
// One context per HTTP request, shared by reference (shared_ptr) between the intake and the
// request's task. Code that runs synchronously may also bind it to the thread with a Scope;
// a coroutine that resumes elsewhere must carry the shared_ptr itself.
#include "core/caching/prompt_cache_mutation.hpp"
#include "core/records/request_attribution.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

class PromptCacheRequestContext {
public:
    struct Outcome {
        std::string strategy;
        bool applied = false;
        bool operator==(const Outcome&) const = default;
    };

    explicit PromptCacheRequestContext(std::optional<std::string> incomingSessionHeader = std::nullopt)
        : incomingSessionHeader_(std::move(incomingSessionHeader)) {}

    // Replaces any earlier outcome.
    void record(const PromptCacheMutation& mutation);
    // Absent until something was recorded.
    std::optional<Outcome> outcome() const;
    std::optional<Outcome> recordedOutcome() const { return outcome(); }
    const std::optional<std::string>& incomingSessionHeader() const { return incomingSessionHeader_; }

    // The session of the given attribution when there is one, else the fallback.
    static std::string sessionID(const std::optional<RequestAttribution>& attribution, const std::string& fallback);
    // The same with the attribution bound to this thread.
    static std::string sessionID(const std::string& fallback);

    // The context bound to this thread, absent outside a binding.
    static std::shared_ptr<PromptCacheRequestContext> current();

    class Scope {
    public:
        explicit Scope(std::shared_ptr<PromptCacheRequestContext> context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<PromptCacheRequestContext> previous_;
    };

private:
    const std::optional<std::string> incomingSessionHeader_;
    mutable std::mutex lock_;
    std::optional<Outcome> recordedOutcome_;
};

}  // namespace corvane
