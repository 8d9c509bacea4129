/*
 * Keeps one request's prompt-cache outcome behind a mutex and binds a context to the current
 * thread. Scope swaps a new context into the thread-local slot and puts the previous one back when
 * it is destroyed, so scopes nest and current() sees the innermost.
 */
#include "core/caching/prompt_cache_request_context.hpp"

namespace corvane {

namespace {
thread_local std::shared_ptr<PromptCacheRequestContext> boundContext;
}

void PromptCacheRequestContext::record(const PromptCacheMutation& mutation) {
    std::lock_guard guard(lock_);
    // The last write wins, and only the strategy and the applied flag are kept, not the body or
    // headers.
    recordedOutcome_ = Outcome{mutation.strategy, mutation.applied};
}

std::optional<PromptCacheRequestContext::Outcome> PromptCacheRequestContext::outcome() const {
    std::lock_guard guard(lock_);
    return recordedOutcome_;
}

std::string PromptCacheRequestContext::sessionID(const std::optional<RequestAttribution>& attribution,
                                                 const std::string& fallback) {
    return attribution ? attribution->sessionID : fallback;
}

std::string PromptCacheRequestContext::sessionID(const std::string& fallback) {
    return sessionID(RequestAttributionContext::current(), fallback);
}

std::shared_ptr<PromptCacheRequestContext> PromptCacheRequestContext::current() { return boundContext; }

PromptCacheRequestContext::Scope::Scope(std::shared_ptr<PromptCacheRequestContext> context)
    : previous_(std::exchange(boundContext, std::move(context))) {}

PromptCacheRequestContext::Scope::~Scope() { boundContext = std::move(previous_); }

}  // namespace corvane
