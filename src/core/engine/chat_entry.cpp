/*
 * Turns a client's chat-completions request into a ChatExchange ready for the provider, or into a
 * 400 reply. The body is parsed once into a BodyDocument, and the model is checked against the
 * allow-list. A fixed sequence of steps then edits that one document: model alias, tutor changes,
 * parameter sanitizing, streaming usage, prompt-cache mutation and strict normalization. Only
 * after all of them is the document written out as the upstream body; the received body is kept
 * unchanged for logging.
 */
#include "core/engine/chat_entry.hpp"

#include "core/config/active_model_alias.hpp"
#include "core/engine/json_body.hpp"
#include "core/format/body_document.hpp"
#include "core/tutor/tutor_request_adapter.hpp"
#include "core/upstream/provider_parameter_rules.hpp"

namespace corvane {

namespace {

// Providers with parameter rules get the body rewritten even when no rule changed anything.
void sanitizeChatRequest(BodyDocument& document, const ProxyConfiguration& config) {
    // OpenAI and MiniMax count as having rules even when both rule lists are empty.
    auto provider = config.upstreamProvider;
    bool hasRules = !provider.unsupportedOpenAIParameters().empty() || !provider.parameterRewrites().empty() ||
                    provider == UpstreamProvider::openAI || provider.isMiniMax();
    if (!hasRules || !document.isObject()) return;
    auto& object = document.object();
    AnthropicTranslator::stripUnsupportedParameters(object, provider);
    AnthropicTranslator::applyParameterRewrites(object, provider);
    AnthropicTranslator::clampTemperature(object, provider);
    document.rewritten();
}

void injectStreamingUsage(BodyDocument& document, const ProxyConfiguration& config) {
    // A provider that refuses stream_options never gets it added.
    for (auto name : config.upstreamProvider.unsupportedOpenAIParameters()) {
        if (name == "stream_options") return;
    }
    if (!document.isObject()) return;
    const auto& view = document.viewObject();
    // Added only to streaming requests, and never over the client's own value; for example,
    // {"stream":true} gains "stream_options":{"include_usage":true}.
    if (!jsonbody::streamFlag(view) || view.contains("stream_options")) return;
    document.object()["stream_options"] = boost::json::object{{"include_usage", true}};
    document.rewritten();
}

}  // namespace

std::variant<HttpReply, ChatExchange> prepareChatCompletions(std::shared_ptr<const ProxyConfiguration> config,
                                                             std::string_view method, const HeaderFields& headers,
                                                             std::string body, std::string path,
                                                             std::optional<RequestAttribution> attribution,
                                                             std::shared_ptr<PromptCacheRequestContext> promptCache) {
    const auto& route = *config;
    // The one parse of the body; every step below reads and changes this document.
    auto document = BodyDocument::borrowing(body);
    // A body the proxy cannot read never goes upstream: the provider's parser could read a
    // model into it that the allow-list never saw.
    if (!document.isObject()) return errorReply(400, "Invalid JSON body");
    const auto& object = document.viewObject();
    bool stream = jsonbody::streamFlag(object);
    std::optional<std::string> model;
    // A non-string model is refused only when an allow-list is set; otherwise the request goes on
    // with no model. A body without "model" skips the check.
    if (auto* member = object.if_contains("model")) {
        if (member->is_string()) model = std::string(member->get_string());
        else if (!route.allowedModels.empty()) return errorReply(400, "Model not allowed");
    }
    if (model && !ActiveModelAlias::accepts(*model, route.allowedModels, route.preferredAnthropicUpstreamModel))
        return errorReply(400, "Model not allowed");

    ChatExchange exchange;
    exchange.path = std::move(path);
    exchange.method = std::string(method);
    exchange.stream = stream;
    // Without a model in the body, the preferred upstream model stands in as the requested model.
    exchange.requestModel = model ? model : std::optional<std::string>(route.preferredAnthropicUpstreamModel);
    exchange.attribution = attribution;
    exchange.promptCache = promptCache;

    // The rewrites below run on the same document in this order, so each one sees the body as the
    // previous steps left it.
    ActiveModelAlias::rewriteModel(document, route.preferredAnthropicUpstreamModel);
    auto tutorHeader = firstHeaderValue(headers, TutorRequestAdapter::headerName);
    TutorRequestAdapter::mutateChatCompletionsBody(document, tutorHeader, attribution, route.upstreamProvider);
    sanitizeChatRequest(document, route);
    injectStreamingUsage(document, route);
    exchange.tracksTutor = TutorRequestAdapter::accepts(tutorHeader, attribution, route.upstreamProvider);
    // A tutor timeout gives the exchange its own configuration copy; otherwise it shares the
    // caller's configuration.
    if (auto timeout = TutorRequestAdapter::upstreamTimeout(tutorHeader, attribution, route.upstreamProvider)) {
        exchange.config = std::make_shared<const ProxyConfiguration>(route.withUpstreamRequestTimeout(timeout));
    } else {
        exchange.config = config;
    }

    // Prompt-cache session: the attributed session when there is one, else the route's.
    std::string cacheSession = attribution ? attribution->sessionID : route.sessionID;
    auto mutation = PromptCacheAdapter::mutate("/chat/completions", headers, document, route.upstreamProvider,
                                               exchange.requestModel, cacheSession, route.promptCaching);
    if (promptCache) promptCache->record(mutation);
    exchange.headers = std::move(mutation.headers);
    AnthropicTranslator::normalizeStrictChatRequest(document, route.upstreamProvider, route.upstreamAPIBaseURL);
    // Read after every rewrite, so it reflects the body actually sent, which may differ from the
    // client's `stream`.
    exchange.upstreamStream = document.isObject() && jsonbody::streamFlag(document.viewByName().get_object());
    // The one write, just before the transfer.
    exchange.body = std::move(document).take();
    // The received body is moved only after take(), since the document was built borrowing it.
    exchange.originalBody = std::move(body);
    return exchange;
}

}  // namespace corvane
