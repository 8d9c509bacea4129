#include "core/engine/anthropic_records.hpp"

// GCC 12 reports Asio's coroutine frame allocator as a new/delete mismatch; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/engine/exchange_records.hpp"
#include "core/format/text.hpp"
#include "core/records/session_stats.hpp"
#include "core/translation/passthrough_validation.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace corvane {

bool keepsAnthropicCacheCounts(const ProxyConfiguration& config) {
    return config.promptCaching.isEnabled && config.promptCaching.mode != PromptCachingMode::off;
}

RequestRecord baseAnthropicRecord(const AnthropicExchange& exchange, dates::TimePoint startedAt, bool wasStreaming,
                                  const std::optional<std::string>& baseModel) {
    const auto& config = *exchange.config;
    RequestRecord record;
    record.timestamp = startedAt;
    record.path = anthropicMessagesPath;
    record.wasStreaming = wasStreaming;
    record.model = recordedModel(baseModel, config);
    if (baseModel) record.requestedModel = text::trimmed(*baseModel);
    record.providerIdentifier = std::string(config.upstreamProvider.rawValue());
    record.promptCachingMode = std::string(rawValue(config.promptCaching.mode));
    record.contextCompactionEnabled = config.contextCompaction.isEnabled;
    record.translationMode = config.isAnthropicPassthroughActive()
                                 ? std::string("anthropic_passthrough")
                                 : std::string(rawValue(config.anthropicTranslatorMode));
    if (exchange.promptCache) {
        if (auto outcome = exchange.promptCache->recordedOutcome()) {
            record.promptCacheStrategy = outcome->strategy;
            record.promptCacheApplied = outcome->applied;
        }
    }
    record.durationSeconds = std::chrono::duration<double>(dates::now() - startedAt).count();
    return record;
}

boost::asio::awaitable<void> recordAnthropicExchange(const AnthropicExchange& exchange, RequestRecord record,
                                                     RelayServices& services) {
    auto stats = exchange.config->sessionStats;
    if (!stats) co_return;
    co_await recordInJournal(std::move(stats), std::move(record), exchange.attribution, services);
}

boost::asio::awaitable<void> logAnthropicExchange(const AnthropicExchange& exchange, InputOutputLogEntry entry,
                                                  RelayServices& services) {
    auto recorder = exchange.config->inputOutputLogger();
    if (!recorder) co_return;
    auto attribution = exchange.attribution;
    auto saved = std::make_shared<const InputOutputLogEntry>(std::move(entry));
    std::function<void()> job = [recorder, attribution, saved] { recorder->record(*saved, attribution); };
    co_await offLoop(std::move(job), services);
}

std::optional<std::string> upstreamErrorBody(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamClient::UpstreamError& upstream) {
        if (upstream.kind() == UpstreamClient::UpstreamError::Kind::httpError) return text::repairUtf8(upstream.body());
    } catch (...) {
    }
    return std::nullopt;
}

std::string upstreamErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return {};
}

HttpReply anthropicFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                const std::optional<std::string>& rawBody) {
    return jsonReply(report.clientStatus(), AnthropicTranslator::errorJSON(clientMessage(config, report, rawBody)));
}

HttpReply passthroughFailureReply(const ProxyConfiguration& config, const UpstreamFailureReport& report,
                                  const std::optional<std::string>& rawBody) {
    if (report.failure.httpStatus && rawBody && !rawBody->empty()) return jsonReply(report.clientStatus(), *rawBody);
    return anthropicFailureReply(config, report, rawBody);
}

}  // namespace corvane
