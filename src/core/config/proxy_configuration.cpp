/*
 * Implements the proxy configuration value: it converts the two mode enums to and from their raw
 * strings, fills defaults once when built from settings, and answers derived questions (timeout,
 * wait policy, auth, passthrough) from the stored fields. The constructor is the only place where
 * defaults are applied, and later queries read the fields as they stand. A per-request timeout is
 * set through withUpstreamRequestTimeout, which changes only a copy.
 */
#include "core/config/proxy_configuration.hpp"

#include <cmath>

#include "core/format/text.hpp"
#include "core/format/uuid.hpp"

namespace corvane {

// Any mode other than hardened maps to "legacyFallback". The strings match what
// parseAnthropicTranslatorMode accepts, so a round trip returns the same mode.
std::string_view rawValue(AnthropicTranslatorMode mode) {
    return mode == AnthropicTranslatorMode::hardened ? "hardened" : "legacyFallback";
}

std::string_view rawValue(MiniMaxRoutingMode mode) {
    return mode == MiniMaxRoutingMode::standard ? "standard" : "anthropicPassthrough";
}

std::optional<AnthropicTranslatorMode> parseAnthropicTranslatorMode(std::string_view text) {
    if (text == "hardened") return AnthropicTranslatorMode::hardened;
    if (text == "legacyFallback") return AnthropicTranslatorMode::legacyFallback;
    return std::nullopt;
}

std::optional<MiniMaxRoutingMode> parseMiniMaxRoutingMode(std::string_view text) {
    if (text == "standard") return MiniMaxRoutingMode::standard;
    if (text == "anthropicPassthrough") return MiniMaxRoutingMode::anthropicPassthrough;
    return std::nullopt;
}

// The base URL falls back to the provider's default only when settings leave it out; an explicitly
// empty string is kept. sessionID likewise falls back to a new random UUID, upper-cased.
ProxyConfiguration::ProxyConfiguration(ProxyConfigurationSettings settings)
    : host(std::move(settings.host)),
      port(settings.port),
      upstreamProvider(settings.upstreamProvider),
      upstreamAPIBaseURL(settings.upstreamAPIBaseURL ? std::move(*settings.upstreamAPIBaseURL)
                                                     : std::string(settings.upstreamProvider.defaultAPIBaseURL())),
      upstreamAPIKey(std::move(settings.upstreamAPIKey)),
      masterKey(std::move(settings.masterKey)),
      allowedModels(std::move(settings.allowedModels)),
      requiresAuth(settings.requiresAuth),
      maxRequestBodyBytes(settings.maxRequestBodyBytes),
      anthropicTranslatorMode(settings.anthropicTranslatorMode),
      miniMaxRoutingMode(settings.miniMaxRoutingMode),
      preferredAnthropicUpstreamModel(std::move(settings.preferredAnthropicUpstreamModel)),
      sessionStats(std::move(settings.sessionStats)),
      googleThoughtSignatureStore(std::move(settings.googleThoughtSignatureStore)),
      inputOutputLoggerProvider(std::move(settings.inputOutputLoggerProvider)),
      promptCaching(settings.promptCaching),
      contextCompaction(settings.contextCompaction),
      sessionID(settings.sessionID ? std::move(*settings.sessionID) : Uuid::random().upper()),
      upstreamRequestTimeout(settings.upstreamRequestTimeout) {}

// The lambda owns the shared_ptr, so every configuration copy hands out the same recorder and
// keeps it alive. The empty function returned for a null recorder makes inputOutputLogger return
// nullptr.
InputOutputLoggerProvider ProxyConfiguration::loggerProviderReturning(
    std::shared_ptr<InputOutputLoggingRecorder> recorder) {
    if (!recorder) return {};
    return [recorder = std::move(recorder)] { return recorder; };
}

std::shared_ptr<InputOutputLoggingRecorder> ProxyConfiguration::inputOutputLogger() const {
    if (!inputOutputLoggerProvider) return nullptr;
    return inputOutputLoggerProvider();
}

bool ProxyConfiguration::isLocalUpstream() const { return UpstreamWaitPolicy::isLocal(upstreamProvider, upstreamAPIBaseURL); }

// Example: a timeout of 0, -5, NaN or infinity is ignored, giving 1800 for a local upstream and 30
// otherwise; 45 is returned unchanged.
double ProxyConfiguration::effectiveUpstreamRequestTimeout() const {
    if (upstreamRequestTimeout && std::isfinite(*upstreamRequestTimeout) && *upstreamRequestTimeout > 0) {
        return *upstreamRequestTimeout;
    }
    return isLocalUpstream() ? 1800 : 30;
}

UpstreamWaitPolicy ProxyConfiguration::waitPolicy() const {
    return isLocalUpstream() ? UpstreamWaitPolicy::local() : UpstreamWaitPolicy::coreCloud();
}

// A master key made only of whitespace does not turn authentication on.
bool ProxyConfiguration::requiresAuthForProtectedRoutes() const {
    return requiresAuth || (masterKey && !text::isBlank(*masterKey));
}

// Passthrough comes from the provider's table rule for the preferred model. The routing mode only
// adds it for the two MiniMax cases; for other providers anthropicPassthrough routing has no
// effect.
bool ProxyConfiguration::isAnthropicPassthroughActive() const {
    return upstreamProvider.usesAnthropicPassthrough(preferredAnthropicUpstreamModel) ||
           (miniMaxRoutingMode == MiniMaxRoutingMode::anthropicPassthrough && upstreamProvider.isMiniMax());
}

// The copy shares the same service pointers; passing nullopt returns to the default timeout.
ProxyConfiguration ProxyConfiguration::withUpstreamRequestTimeout(std::optional<double> seconds) const {
    ProxyConfiguration copy = *this;
    copy.upstreamRequestTimeout = seconds;
    return copy;
}

}  // namespace corvane
