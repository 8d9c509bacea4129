#pragma once
// Everything that describes one proxy instance. A plain value: every connection and
// request task holds its own copy, while the shared services it points to (statistics,
// thought signatures, the input/output recorder source) are the same for all copies.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/config/context_compaction_configuration.hpp"
#include "core/config/prompt_caching_configuration.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/config/upstream_wait_policy.hpp"

namespace corvane {

class SessionStats;
class GoogleThoughtSignatureStore;
class InputOutputLoggingRecorder;

enum class AnthropicTranslatorMode { hardened, legacyFallback };
enum class MiniMaxRoutingMode { standard, anthropicPassthrough };

std::string_view rawValue(AnthropicTranslatorMode mode);
std::string_view rawValue(MiniMaxRoutingMode mode);
// Exact, case-sensitive raw values only.
std::optional<AnthropicTranslatorMode> parseAnthropicTranslatorMode(std::string_view text);
std::optional<MiniMaxRoutingMode> parseMiniMaxRoutingMode(std::string_view text);

// Asked anew for every request; must be callable from any thread.
using InputOutputLoggerProvider = std::function<std::shared_ptr<InputOutputLoggingRecorder>()>;

// What a command hands over to build a configuration. Leaving upstreamAPIBaseURL out
// stores the provider's default base URL; leaving sessionID out makes a fresh UUID.
struct ProxyConfigurationSettings {
    std::string host;
    std::uint16_t port = 0;
    UpstreamProvider upstreamProvider;
    std::optional<std::string> upstreamAPIBaseURL;
    std::optional<std::string> upstreamAPIKey;
    std::optional<std::string> masterKey;
    std::set<std::string> allowedModels;
    bool requiresAuth = false;
    // Every proxy's request body limit; only tests give another.
    std::int64_t maxRequestBodyBytes = 10 * 1024 * 1024;
    AnthropicTranslatorMode anthropicTranslatorMode = AnthropicTranslatorMode::hardened;
    MiniMaxRoutingMode miniMaxRoutingMode = MiniMaxRoutingMode::standard;
    std::string preferredAnthropicUpstreamModel;
    std::shared_ptr<SessionStats> sessionStats;
    std::shared_ptr<GoogleThoughtSignatureStore> googleThoughtSignatureStore;
    InputOutputLoggerProvider inputOutputLoggerProvider;
    PromptCachingConfiguration promptCaching;
    ContextCompactionConfiguration contextCompaction;
    std::optional<double> upstreamRequestTimeout;
    std::optional<std::string> sessionID;
};

struct ProxyConfiguration {
    explicit ProxyConfiguration(ProxyConfigurationSettings settings);

    // A ready recorder as a provider function that always returns it; none gives no provider.
    static InputOutputLoggerProvider loggerProviderReturning(std::shared_ptr<InputOutputLoggingRecorder> recorder);

    std::string host;                       // the server refuses anything but a loopback spelling
    std::uint16_t port;                     // 0: the system picks a free port
    UpstreamProvider upstreamProvider;
    std::string upstreamAPIBaseURL;         // never empty by construction unless given so
    std::optional<std::string> upstreamAPIKey;
    std::optional<std::string> masterKey;   // the local proxy credential clients present
    std::set<std::string> allowedModels;    // empty: no allow-list
    bool requiresAuth;
    std::int64_t maxRequestBodyBytes;
    AnthropicTranslatorMode anthropicTranslatorMode;
    MiniMaxRoutingMode miniMaxRoutingMode;
    std::string preferredAnthropicUpstreamModel;
    std::shared_ptr<SessionStats> sessionStats;
    std::shared_ptr<GoogleThoughtSignatureStore> googleThoughtSignatureStore;
    InputOutputLoggerProvider inputOutputLoggerProvider;
    PromptCachingConfiguration promptCaching;
    ContextCompactionConfiguration contextCompaction;
    std::string sessionID;
    // The one field set per request, and only on a copy.
    std::optional<double> upstreamRequestTimeout;

    // The provider function's answer, or none without a provider function.
    std::shared_ptr<InputOutputLoggingRecorder> inputOutputLogger() const;
    bool isLocalUpstream() const;
    // An explicit positive finite timeout wins; else 1800 s for a local upstream, 30 s otherwise.
    double effectiveUpstreamRequestTimeout() const;
    UpstreamWaitPolicy waitPolicy() const;
    // requiresAuth, or a master key that is not blank.
    bool requiresAuthForProtectedRoutes() const;
    bool isAnthropicPassthroughActive() const;
    ProxyConfiguration withUpstreamRequestTimeout(std::optional<double> seconds) const;
};

}  // namespace corvane
