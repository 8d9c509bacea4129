#include "core/engine/chat_entry.hpp"

#include "core/config/active_model_alias.hpp"
#include "core/engine/json_body.hpp"
#include "core/format/json.hpp"
#include "core/tutor/tutor_request_adapter.hpp"
#include "core/upstream/provider_parameter_rules.hpp"

namespace corvane {

std::string sanitizedChatRequestBody(const std::string& body, const ProxyConfiguration& config) {
    auto provider = config.upstreamProvider;
    bool hasRules = !provider.unsupportedOpenAIParameters().empty() || !provider.parameterRewrites().empty() ||
                    provider == UpstreamProvider::openAI || provider.isMiniMax();
    if (!hasRules) return body;
    auto object = jsonbody::parseObject(body);
    if (!object) return body;
    try {
        AnthropicTranslator::stripUnsupportedParameters(*object, provider);
        AnthropicTranslator::applyParameterRewrites(*object, provider);
        AnthropicTranslator::clampTemperature(*object, provider);
        return json::write(*object);
    } catch (const std::exception&) {
        return body;
    }
}

std::string withStreamingUsageInjected(const std::string& body, const ProxyConfiguration& config) {
    for (auto name : config.upstreamProvider.unsupportedOpenAIParameters()) {
        if (name == "stream_options") return body;
    }
    auto object = jsonbody::parseObject(body);
    if (!object || !jsonbody::streamFlag(*object) || object->contains("stream_options")) return body;
    try {
        (*object)["stream_options"] = boost::json::object{{"include_usage", true}};
        return json::write(*object);
    } catch (const std::exception&) {
        return body;
    }
}

std::variant<HttpReply, ChatExchange> prepareChatCompletions(std::shared_ptr<const ProxyConfiguration> config,
                                                             std::string_view method, const HeaderFields& headers,
                                                             std::string body, std::string path,
                                                             std::optional<RequestAttribution> attribution,
                                                             std::shared_ptr<PromptCacheRequestContext> promptCache) {
    const auto& route = *config;
    // A body the proxy cannot read never goes upstream: the provider's parser could read a
    // model into it that the allow-list never saw.
    auto object = jsonbody::parseObject(body);
    if (!object) return errorReply(400, "Invalid JSON body");
    bool stream = jsonbody::streamFlag(*object);
    std::optional<std::string> model;
    if (auto* member = object->if_contains("model")) {
        if (member->is_string()) model = std::string(member->get_string());
        else if (!route.allowedModels.empty()) return errorReply(400, "Model not allowed");
    }
    if (model && !ActiveModelAlias::accepts(*model, route.allowedModels, route.preferredAnthropicUpstreamModel))
        return errorReply(400, "Model not allowed");

    ChatExchange exchange;
    exchange.path = std::move(path);
    exchange.method = std::string(method);
    exchange.originalBody = body;
    exchange.stream = stream;
    exchange.requestModel = model ? model : std::optional<std::string>(route.preferredAnthropicUpstreamModel);
    exchange.attribution = attribution;
    exchange.promptCache = promptCache;

    std::string prepared = ActiveModelAlias::rewriteJSONBody(body, route.preferredAnthropicUpstreamModel);
    auto tutorHeader = firstHeaderValue(headers, TutorRequestAdapter::headerName);
    prepared = TutorRequestAdapter::mutateChatCompletionsBody(std::move(prepared), tutorHeader, attribution,
                                                              route.upstreamProvider);
    prepared = withStreamingUsageInjected(sanitizedChatRequestBody(prepared, route), route);
    exchange.tracksTutor = TutorRequestAdapter::accepts(tutorHeader, attribution, route.upstreamProvider);
    if (auto timeout = TutorRequestAdapter::upstreamTimeout(tutorHeader, attribution, route.upstreamProvider)) {
        exchange.config = std::make_shared<const ProxyConfiguration>(route.withUpstreamRequestTimeout(timeout));
    } else {
        exchange.config = config;
    }

    std::string cacheSession = attribution ? attribution->sessionID : route.sessionID;
    auto mutation = PromptCacheAdapter::mutate("/chat/completions", headers, std::move(prepared),
                                               route.upstreamProvider, exchange.requestModel, cacheSession,
                                               route.promptCaching);
    if (promptCache) promptCache->record(mutation);
    exchange.headers = std::move(mutation.headers);
    exchange.body = std::move(mutation.body);
    return exchange;
}

}  // namespace corvane
