/*
 * Prepares an Anthropic Messages request for one of two upstream roads. prepareAnthropicMessages
 * parses the body once, rejects non-objects and disallowed models, and resolves the active-model
 * alias. It then either translates the body into a chat-completions payload or cleans it for the
 * provider's own Anthropic endpoint. On both roads the prompt-cache adapter rewrites the headers,
 * and the serialized body goes into the returned exchange. The helpers read string members and
 * pick the effective model that the road choice depends on.
 */
#include "core/engine/anthropic_dispatcher.hpp"

#include "core/compaction/context_compaction_adapter.hpp"
#include "core/config/active_model_alias.hpp"
#include "core/engine/json_body.hpp"
#include "core/format/json.hpp"
#include "core/format/body_document.hpp"
#include "core/translation/request_translation.hpp"
#include "core/upstream/provider_parameter_rules.hpp"


#include <boost/json/object.hpp>

namespace corvane {
namespace {

// Empty when the key is missing or not a string, so a numeric model counts as no model.
std::optional<std::string> stringMemberOf(const boost::json::object& object, std::string_view key) {
    auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

std::string effectiveModelOf(const boost::json::object& object, const ProxyConfiguration& config) {
    // A configured preferred model wins over whatever the body names; with neither, the result is
    // empty.
    if (!config.preferredAnthropicUpstreamModel.empty()) return config.preferredAnthropicUpstreamModel;
    return stringMemberOf(object, "model").value_or(std::string());
}

// Matches the provider's unsupported OpenAI parameter names exactly against "stream_options".
bool omitsStreamOptions(UpstreamProvider provider) {
    for (auto name : provider.unsupportedOpenAIParameters()) {
        if (name == "stream_options") return true;
    }
    return false;
}


}  // namespace

bool choosesAnthropicPassthrough(const ProxyConfiguration& config, const std::string& effectiveModel) {
    auto provider = config.upstreamProvider;
    // Three checks in order, any one of which suffices: passthrough for the preferred model, a
    // provider for which isMiniMax holds set to passthrough routing mode, then passthrough for the
    // effective model.
    if (provider.usesAnthropicPassthrough(config.preferredAnthropicUpstreamModel)) return true;
    if (config.miniMaxRoutingMode == MiniMaxRoutingMode::anthropicPassthrough && provider.isMiniMax()) return true;
    return provider.usesAnthropicPassthrough(effectiveModel);
}

std::variant<HttpReply, AnthropicExchange> prepareAnthropicMessages(
    std::shared_ptr<const ProxyConfiguration> config, const HeaderFields& headers, std::string body,
    std::optional<RequestAttribution> attribution, std::shared_ptr<PromptCacheRequestContext> promptCache) {
    const auto& route = *config;
    const std::string& preferred = route.preferredAnthropicUpstreamModel;
    // The one parse of the body; the steps below read and change this document.
    auto document = BodyDocument::borrowing(body);
    // A body that is not a JSON object is refused before any model check.
    if (!document.isObject()) return errorReply(400, "Invalid JSON body");
    auto& object = document.object();

    auto requested = stringMemberOf(object, "model");
    // Only a string model is checked; a request without one skips the allow-list.
    if (requested && !ActiveModelAlias::accepts(*requested, route.allowedModels, preferred))
        return errorReply(400, "Model not allowed");

    auto* streamMember = object.if_contains("stream");
    // Only a JSON true enables streaming; a string "true" or the number 1 does not.
    bool stream = streamMember && streamMember->is_bool() && streamMember->get_bool();
    // The alias id is swapped for the preferred model only when one is configured; otherwise the
    // alias stays in the body.
    if (requested && *requested == ActiveModelAlias::id && !preferred.empty()) object["model"] = preferred;

    AnthropicExchange exchange;
    exchange.stream = stream;
    exchange.attribution = attribution;
    exchange.promptCache = promptCache;
    std::string session = PromptCacheRequestContext::sessionID(attribution, route.sessionID);
    // Computed after the alias swap, so it sees the rewritten model.
    std::string effective = effectiveModelOf(object, route);

    if (!choosesAnthropicPassthrough(route, effective)) {
        ContextCompactionAdapter::applyToRequest(object, route.upstreamProvider, route.contextCompaction);
        exchange.road = AnthropicExchange::Road::translated;
        // The model named back to the client; it is "claude" when the body has no string model.
        exchange.originalModel = stringMemberOf(object, "model").value_or("claude");
        std::string resolved = effectiveModelOf(object, route);
        exchange.translationContext =
            AnthropicTranslator::TranslationContext{route.upstreamProvider, resolved, route.googleThoughtSignatureStore};
        auto payload = AnthropicTranslator::requestToOpenAI(object, exchange.translationContext).payload;
        // The preferred model overrides whatever model the translator wrote into the payload.
        if (!preferred.empty()) payload["model"] = preferred;
        if (stream) {
            payload["stream"] = true;
            // Usage reporting in the stream is requested only from providers that accept
            // stream_options.
            if (!omitsStreamOptions(route.upstreamProvider))
                payload["stream_options"] = boost::json::object{{"include_usage", true}};
        }
        auto translated = BodyDocument::written(std::move(payload));
        auto mutation = PromptCacheAdapter::mutate("/chat/completions", headers, translated, route.upstreamProvider,
                                                   resolved, session, route.promptCaching);
        if (promptCache) promptCache->record(mutation);
        exchange.headers = std::move(mutation.headers);
        AnthropicTranslator::normalizeStrictChatRequest(translated, route.upstreamProvider, route.upstreamAPIBaseURL);
        // Read from the final normalized body rather than copied from stream, so it matches what
        // is actually sent.
        exchange.upstreamStream = translated.isObject() && jsonbody::streamFlag(translated.viewByName().get_object());
        try {
            exchange.body = std::move(translated).take();
        } catch (const json::WriteError&) {
            return errorReply(500, "Failed to serialize translated request");
        }
        exchange.originalBody = std::move(body);
        exchange.config = config;
        return exchange;
    }

    if (!preferred.empty()) object["model"] = preferred;
    AnthropicTranslator::sanitizeAnthropicPassthroughRequest(object, route.upstreamProvider);
    document.rewritten();
    auto passthroughURL = route.upstreamProvider.anthropicPassthroughBaseURL(route.upstreamAPIBaseURL);
    if (!passthroughURL) return errorReply(500, "No Anthropic passthrough URL for provider");

    // A per-request copy of the configuration with the passthrough URL as its base, leaving the
    // shared configuration unchanged.
    auto passthrough = std::make_shared<ProxyConfiguration>(route);
    passthrough->upstreamAPIBaseURL = *passthroughURL;
    // The recorder is asked once, now; the relay's copy carries what it returned.
    passthrough->inputOutputLoggerProvider = ProxyConfiguration::loggerProviderReturning(route.inputOutputLogger());

    auto mutation = PromptCacheAdapter::mutate("/v1/messages", headers, document, route.upstreamProvider, preferred,
                                               session, route.promptCaching);
    if (promptCache) promptCache->record(mutation);
    exchange.road = AnthropicExchange::Road::passthrough;
    exchange.headers = std::move(mutation.headers);
    // The model and stream flag are read after the cache rewrite, from the body as it will be
    // sent.
    if (document.isObject()) {
        const auto& object = document.viewByName().get_object();
        exchange.requestModel = stringMemberOf(object, "model");
        exchange.upstreamStream = jsonbody::streamFlag(object);
    }
    try {
        exchange.body = std::move(document).take();
    } catch (const json::WriteError&) {
        return errorReply(500, "Failed to serialize passthrough request");
    }
    exchange.originalBody = std::move(body);
    exchange.config = std::move(passthrough);
    return exchange;
}

}  // namespace corvane
