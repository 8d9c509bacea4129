#pragma once
// What the prompt-cache rewrite hands back: the body and headers to send and what it did.
#include <string>
#include <utility>
#include <vector>

namespace corvane {

using PromptCacheHeaders = std::vector<std::pair<std::string, std::string>>;

struct PromptCacheMutation {
    std::string body;
    PromptCacheHeaders headers;
    bool applied = false;     // true only when body or headers were rewritten
    std::string strategy;     // short snake_case word naming what happened
    std::vector<std::string> notes;

    static PromptCacheMutation passThrough(std::string body, PromptCacheHeaders headers) {
        return PromptCacheMutation{std::move(body), std::move(headers), false, "none", {}};
    }

    bool operator==(const PromptCacheMutation&) const = default;
};

}  // namespace corvane
