/*
 * Builds the usage record and the failure replies shared by the translated and passthrough
 * "/v1/messages" relays. The record starts from the common exchange record and adds the model
 * fields and the elapsed time. A failure reply either wraps the proxy's own sentence in an
 * Anthropic error body or forwards the provider's reply.
 */
#include "core/engine/anthropic_records.hpp"

#include "core/engine/exchange_records.hpp"
#include "core/format/text.hpp"
#include "core/translation/passthrough_validation.hpp"

namespace corvane {

RequestRecord baseAnthropicRecord(const AnthropicExchange& exchange, const ExchangeStart& startedAt, bool wasStreaming,
                                  const std::optional<std::string>& baseModel) {
    const auto& config = *exchange.config;
    RequestRecord record =
        baseExchangeRecord(config, exchange.promptCache, anthropicMessagesPath, startedAt, wasStreaming);
    record.model = recordedModel(baseModel, config);
    if (baseModel) record.requestedModel = text::trimmed(*baseModel);
    // Elapsed time is read when the record is built, so a caller that builds it after writing the
    // reply counts that write too.
    record.durationSeconds = startedAt.elapsedSeconds();
    return record;
}

HttpReply anthropicFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                const std::optional<std::string>& rawBody) {
    return jsonReply(report.clientStatus(), AnthropicTranslator::errorJSON(clientMessage(config, report, rawBody)));
}

HttpReply passthroughFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                  const std::optional<std::string>& rawBody) {
    if (auto forwarded = providerFailureReply(report, rawBody)) return std::move(*forwarded);
    return anthropicFailureReply(config, report, rawBody);
}

}  // namespace corvane
