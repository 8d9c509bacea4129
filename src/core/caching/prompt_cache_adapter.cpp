/*
 * Applies at most one prompt-cache hint to an outgoing request. mutate returns early for disabled,
 * blocked or non-computing configurations, then picks the first helper whose provider and route
 * match. Each helper either returns the request unchanged, with a strategy word and optional
 * notes, or edits the shared BodyDocument in place. Body edits go through rewritten, which has the
 * document re-serialize itself. Headers are moved into every result; only the header path builds a
 * new list. The body never travels in the mutation itself.
 */
#include "core/caching/prompt_cache_adapter.hpp"

#include "core/caching/prompt_cache_session_key.hpp"
#include "core/format/json.hpp"
#include "core/format/body_document.hpp"
#include "core/format/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace corvane::PromptCacheAdapter {

namespace {

namespace strategy = PromptCacheStrategy;

// Matched case-sensitively, and only at the very start of the first system message.
constexpr std::string_view billingPrefix = "x-anthropic-billing-header:";
constexpr std::string_view grokHeader = "x-grok-conv-id";
constexpr std::string_view openRouterSessionHeader = "x-session-id";
// Passed to PromptCacheSessionKey::bucketed for both the header key and the prompt_cache_key
// value.
constexpr std::int64_t bucketCount = 3;

// The two option sets differ only in their second field. Every body rewrite uses the first set,
// except the prompt_cache_key insertion.
constexpr json::WriteOptions sortedCompact{false, true, true, true};
constexpr json::WriteOptions insertionOrderCompact{false, false, true, true};

// The rewrite's inputs; the headers are moved through so that a pass-through costs no copy.
struct Request {
    // These references borrow mutate's arguments, so a Request must not outlive that call.
    const std::string& path;
    PromptCacheHeaders headers;
    BodyDocument& document;
    UpstreamProvider provider;
    const std::optional<std::string>& model;
    const std::string& sessionID;
};

// The changed flag is false and the headers go back exactly as received.
PromptCacheMutation unchanged(Request& request, std::string_view strategyWord,
                              std::vector<std::string> notes = {}) {
    return PromptCacheMutation{{}, std::move(request.headers), false, std::string(strategyWord), std::move(notes)};
}

// The document re-serializes itself with these options; the mutation's body field stays empty.
PromptCacheMutation rewritten(Request& request, const json::WriteOptions& options, std::string strategyWord) {
    request.document.rewritten(options);
    return PromptCacheMutation{{}, std::move(request.headers), true, std::move(strategyWord), {}};
}

// The comparison ignores ASCII case, so "X-Session-ID" matches.
bool hasHeaderNamed(const PromptCacheHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoringAsciiCase(key, name)) return true;
    }
    return false;
}

// Depth-first through every object and array, so a cache_control inside a nested content block
// counts as present.
bool containsKeyAnywhere(const boost::json::value& value, std::string_view key) {
    if (const auto* object = value.if_object()) {
        if (object->contains(key)) return true;
        for (const auto& member : *object) {
            if (containsKeyAnywhere(member.value(), key)) return true;
        }
    } else if (const auto* array = value.if_array()) {
        for (const auto& element : *array) {
            if (containsKeyAnywhere(element, key)) return true;
        }
    }
    return false;
}

// Prefers the body's "model" string as is, without trimming and even when blank. Only a missing or
// non-string body model falls back to normalizedModel, which prefers the argument.
std::string routeModel(Request& request) {
    if (const auto* model = request.document.viewObject().if_contains("model"); model && model->is_string())
        return std::string(model->get_string());
    return normalizedModel(request.model, request.document);
}

PromptCacheMutation mutateOpenRouter(Request& request) {
    if (!request.document.isObject()) return unchanged(request, strategy::invalidJSON);
    const std::string model = routeModel(request);

    std::vector<std::string_view> actions;
    // A session is pinned only when neither a body session_id nor a session header, in any case,
    // already exists.
    const bool pinSession =
        !request.document.viewObject().contains("session_id") && !hasHeaderNamed(request.headers, openRouterSessionHeader);
    // The prefix test is case-insensitive: "Anthropic/x" qualifies. A cache_control at any depth
    // suppresses the marker.
    const bool markCache = text::hasPrefix(text::lowercasedAscii(model), "anthropic/") &&
                           !containsKeyAnywhere(request.document.view(), "cache_control");
    if (pinSession) {
        // The key is derived from the provider word, model, session and path, and then prefixed
        // with "cv_".
        request.document.object()["session_id"] =
            "cv_" + PromptCacheSessionKey::make("openrouter", model, request.sessionID, request.path);
        actions.push_back(strategy::openRouterSessionAffinity);
    }
    if (markCache) {
        request.document.object()["cache_control"] = boost::json::object{{"type", "ephemeral"}};
        actions.push_back(strategy::anthropicAutoCacheControl);
    }
    if (actions.empty()) return unchanged(request, strategy::existingOpenRouterCacheHints);

    // Actions join with "+", e.g. both actions give
    // "openrouter_session_affinity+anthropic_auto_cache_control".
    std::string word;
    for (auto action : actions) {
        if (!word.empty()) word += "+";
        word += action;
    }
    return rewritten(request, sortedCompact, std::move(word));
}

// Local servers see the client's volatile billing line as a changed prompt on every request.
std::optional<PromptCacheMutation> removeLeadingAnthropicBillingHeader(Request& request) {
    // Every unmet precondition returns nullopt, so mutate falls through to its later strategies.
    if (!request.document.isObject()) return std::nullopt;
    const auto* messages = request.document.viewObject().if_contains("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return std::nullopt;
    // A single non-object message anywhere in the list cancels the removal, not only a bad first
    // one.
    for (const auto& message : messages->as_array()) {
        if (!message.is_object()) return std::nullopt;
    }
    const auto& first = messages->as_array().front().as_object();
    const auto* role = first.if_contains("role");
    if (!role || !role->is_string() || role->get_string() != "system") return std::nullopt;
    const auto* content = first.if_contains("content");
    if (!content || !content->is_string()) return std::nullopt;
    const std::string_view contentText(content->get_string());
    if (!text::hasPrefix(contentText, billingPrefix)) return std::nullopt;
    // Only the first line is dropped: "x-anthropic-billing-header: a\nBe brief" becomes "Be
    // brief", and content with no newline becomes "".
    const auto lineEnd = contentText.find('\n');
    std::string rest = lineEnd == std::string::npos ? std::string() : std::string(contentText.substr(lineEnd + 1));
    // The same first message is reached through the mutable object; the checks above guarantee
    // that at() and as_object() succeed.
    auto& editable = request.document.object().at("messages").as_array().front().as_object();
    editable["content"] = std::move(rest);
    return rewritten(request, sortedCompact, std::string(strategy::localBillingHeaderRemoved));
}

PromptCacheMutation mutateAnthropicCacheControl(Request& request) {
    if (!request.document.isObject())
        return unchanged(request, strategy::invalidJSON,
                         {"Anthropic cache_control was not applied because the request body was not a JSON object."});
    // Only a top-level cache_control counts here, unlike the depth search on the openRouter path.
    if (request.document.viewObject().contains("cache_control"))
        return unchanged(request, strategy::existingAnthropicCacheControl,
                         {"Existing Anthropic cache_control preserved."});
    request.document.object()["cache_control"] = boost::json::object{{"type", "ephemeral"}};
    return rewritten(request, sortedCompact, std::string(strategy::anthropicCacheControl));
}

PromptCacheMutation canonicalizeJSON(Request& request) {
    // Needs only valid JSON, so arrays and scalars are canonicalized too.
    if (!request.document.readable())
        return unchanged(request, strategy::invalidJSON,
                         {"JSON canonicalization was not applied because the request body was not valid JSON."});
    // nullopt means sorted compact output equals the current body, so nothing is rewritten.
    auto body = request.document.writeIfChanged(sortedCompact);
    if (!body) return unchanged(request, strategy::jsonAlreadyCanonical);
    request.document.rewritten(sortedCompact, std::move(*body));
    return PromptCacheMutation{{}, std::move(request.headers), true, std::string(strategy::jsonCanonicalization), {}};
}

PromptCacheMutation mutateXAIChatHeaders(Request& request, const std::string& key) {
    // An existing non-blank header, in any letter case, wins and the headers pass through
    // untouched.
    for (const auto& [name, value] : request.headers) {
        if (text::equalsIgnoringAsciiCase(name, grokHeader) && !text::isBlank(value))
            return unchanged(request, strategy::existingXGrokConvID, {"Existing x-grok-conv-id preserved."});
    }
    // A blank client value would reach the provider beside ours; only ours goes.
    PromptCacheHeaders headers;
    headers.reserve(request.headers.size() + 1);
    headers.emplace_back(std::string(grokHeader), key);
    // Every client header with this name is dropped, blank ones included; all others keep their
    // order after ours.
    for (auto& header : request.headers) {
        if (!text::equalsIgnoringAsciiCase(header.first, grokHeader)) headers.push_back(std::move(header));
    }
    return PromptCacheMutation{{}, std::move(headers), true, std::string(strategy::xGrokConvID), {}};
}

PromptCacheMutation mutatePromptCacheKey(Request& request, const std::string& key) {
    if (!request.document.isObject())
        return unchanged(request, strategy::invalidJSON,
                         {"Prompt cache key was not applied because the request body was not a JSON object."});
    // Only a non-blank string counts as an existing key; a blank or non-string value is replaced.
    if (const auto* existing = request.document.viewObject().if_contains("prompt_cache_key");
        existing && existing->is_string() && !text::isBlank(existing->get_string())) {
        return unchanged(request, strategy::existingPromptCacheKey, {"Existing prompt_cache_key preserved."});
    }
    request.document.object()["prompt_cache_key"] = key;
    return rewritten(request, insertionOrderCompact, std::string(strategy::promptCacheKey));
}

}  // namespace

// Example: a model of "  " with a body "model" of " gpt " gives "gpt"; with neither usable, the
// result is "unknown".
std::string normalizedModel(const std::optional<std::string>& model, BodyDocument& document) {
    if (model) {
        std::string trimmedModel = text::trimmed(*model);
        if (!trimmedModel.empty()) return trimmedModel;
    }
    if (document.isObject()) {
        const auto* bodyModel = document.viewObject().if_contains("model");
        if (bodyModel && bodyModel->is_string()) {
            std::string trimmedModel = text::trimmed(bodyModel->get_string());
            if (!trimmedModel.empty()) return trimmedModel;
        }
    }
    return "unknown";
}

PromptCacheMutation mutate(const std::string& path, PromptCacheHeaders headers, BodyDocument& document,
                           UpstreamProvider provider, const std::optional<std::string>& model,
                           const std::string& sessionID, const PromptCachingConfiguration& configuration) {
    Request request{path, std::move(headers), document, provider, model, sessionID};

    // Off short-circuits before the capability check.
    if (!configuration.isEnabled || configuration.mode == PromptCachingMode::off)
        return unchanged(request, strategy::off);
    const auto capabilities = promptCacheCapabilities(provider);
    // Blocking is checked before observe-only, so a blocked provider reports "blocked" even in
    // observe mode.
    if (capabilities.unsafeForMutationReason)
        return unchanged(request, strategy::blocked, {*capabilities.unsafeForMutationReason});
    if (configuration.mode == PromptCachingMode::observeOnly) return unchanged(request, strategy::observeOnly);
    // Every mode other than computeCacheHints leaves the request unchanged.
    if (configuration.mode != PromptCachingMode::computeCacheHints) return unchanged(request, strategy::none);

    const bool chatRoute = text::hasSuffix(path, "/chat/completions");
    // The first matching branch wins, so openRouter requests on these routes never reach the
    // prompt_cache_key path.
    if (provider == UpstreamProvider::openRouter && (chatRoute || text::hasSuffix(path, "/messages")))
        return mutateOpenRouter(request);
    if ((provider == UpstreamProvider::ollama || provider == UpstreamProvider::lmStudio) && chatRoute) {
        // When the billing line is absent, local servers fall through to the checks below.
        if (auto removed = removeLeadingAnthropicBillingHeader(request)) return std::move(*removed);
    }
    // This is a substring test, so any path containing "/messages" matches, unlike the suffix
    // tests above.
    if (capabilities.supportsAnthropicCacheControl && path.find("/messages") != std::string::npos)
        return mutateAnthropicCacheControl(request);
    // With canonicalization turned off, the zAI provider falls through to the later checks.
    if (provider == UpstreamProvider::zAI && configuration.canonicalizeJSONForCache) return canonicalizeJSON(request);
    if (provider == UpstreamProvider::xAI && path.find("/chat/completions") != std::string::npos) {
        // The xAI key travels in a header, not in the body.
        auto key = PromptCacheSessionKey::bucketed("xai", normalizedModel(model, request.document), sessionID, path,
                                                   bucketCount);
        return mutateXAIChatHeaders(request, key);
    }
    // Every provider that reaches this point needs prompt_cache_key support, or it is left
    // unchanged with a note.
    if (!capabilities.supportsPromptCacheKey)
        return unchanged(request, strategy::unsupported, {"Provider does not accept prompt_cache_key hints."});
    auto key = PromptCacheSessionKey::bucketed(provider.rawValue(), normalizedModel(model, request.document), sessionID,
                                               path, bucketCount);
    return mutatePromptCacheKey(request, key);
}

}  // namespace corvane::PromptCacheAdapter
