#include "cli/support/proxy_configuration_builder.hpp"

#include <set>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "core/records/input_output_logging_preferences.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/translation/google_thought_signature_store.hpp"

namespace corvane::cli {
namespace {

constexpr std::int64_t maxRequestBodyBytes = 10485760;
constexpr double googleSignatureTTLSeconds = 300;
constexpr std::ptrdiff_t googleSignatureMaxEntries = 1000;

}  // namespace

ProxyConfiguration buildProxyConfiguration(const ProxyLaunchPlan& plan, const ResolvedProviderCredential& credential,
                                           SecretsProvider& secrets, const ProxyRecording& recording) {
    std::optional<std::string> masterKey;
    if (LocalProxyCredential::requiresAuthentication(false, credential.apiKey)) {
        masterKey = LocalProxyCredential::resolveOrCreate(secrets);
        // An installed Xcode agent configuration keeps working with this proxy.
        XcodeConfigManager::synchronizeLocalProxyCredentialIfInstalled(*masterKey);
    }

    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = plan.port, .upstreamProvider = credential.provider};
    settings.upstreamAPIBaseURL = plan.upstreamUrl ? *plan.upstreamUrl : credential.provider.preferredAPIBaseURL();
    settings.upstreamAPIKey = credential.apiKey;
    settings.masterKey = masterKey;
    settings.allowedModels = std::set<std::string>(plan.models.begin(), plan.models.end());
    settings.requiresAuth = masterKey.has_value();
    settings.maxRequestBodyBytes = maxRequestBodyBytes;
    settings.anthropicTranslatorMode = AnthropicTranslatorMode::hardened;
    settings.miniMaxRoutingMode = MiniMaxRoutingMode::standard;
    settings.preferredAnthropicUpstreamModel = plan.models.empty() ? std::string() : plan.models.front();
    settings.sessionStats = recording.sessionStats;
    if (credential.provider == UpstreamProvider::google) {
        settings.googleThoughtSignatureStore =
            std::make_shared<GoogleThoughtSignatureStore>(googleSignatureTTLSeconds, googleSignatureMaxEntries);
    }
    // A cache of its own per configuration: a later proxy rebuilds its recorder from the
    // logging settings of that moment.
    const InputOutputLoggingPreferencesStore loggingPreferences(InputOutputLoggingPreferencesStore::defaultURL());
    auto loggerCache = InputOutputLoggerSessionCache::make();
    loggerCache->prepare(recording.source, recording.sessionID, loggingPreferences);
    settings.inputOutputLoggerProvider = loggerCache->provider(recording.source, recording.sessionID, loggingPreferences);
    settings.promptCaching = configuration(plan.promptCaching);
    settings.contextCompaction = resolveContextCompaction(plan.contextCompaction, standardContextCompactionInputs());
    return ProxyConfiguration(std::move(settings));
}

}  // namespace corvane::cli
