/*
 * Turns a launch plan, a resolved provider credential and a recording target into a
 * ProxyConfiguration for a proxy in this process. standardProxySettings fills the common fields,
 * and buildProxyConfiguration builds on it. That function first obtains the local credential when
 * one is needed, then adds the port, the usage counters, a logger provider prepared for the
 * recording's source and session, and the prompt-caching and context-compaction modes.
 */
#include "cli/support/proxy_configuration_builder.hpp"

#include <set>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "core/records/input_output_logging_preferences.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/translation/google_thought_signature_store.hpp"

namespace corvane::cli {
namespace {

// Passed to the Google thought-signature store as its time-to-live in seconds and its entry limit.
constexpr double googleSignatureTTLSeconds = 300;
constexpr std::ptrdiff_t googleSignatureMaxEntries = 1000;

}  // namespace

ProxyConfigurationSettings standardProxySettings(const UpstreamProvider& provider, std::string upstreamAPIBaseURL,
                                                 std::optional<std::string> upstreamAPIKey,
                                                 std::optional<std::string> masterKey,
                                                 const std::vector<std::string>& models) {
    // Port 0 is only a starting value; buildProxyConfiguration overwrites it with the plan's port.
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
    settings.upstreamAPIBaseURL = std::move(upstreamAPIBaseURL);
    settings.upstreamAPIKey = std::move(upstreamAPIKey);
    // Authentication is required exactly when a master key was given, so the two fields cannot
    // disagree.
    settings.requiresAuth = masterKey.has_value();
    settings.masterKey = std::move(masterKey);
    settings.allowedModels = std::set<std::string>(models.begin(), models.end());
    // With no models there is no allow-list, and the preferred Anthropic model is the empty
    // string.
    settings.preferredAnthropicUpstreamModel = models.empty() ? std::string() : models.front();
    if (provider == UpstreamProvider::google) {
        settings.googleThoughtSignatureStore =
            std::make_shared<GoogleThoughtSignatureStore>(googleSignatureTTLSeconds, googleSignatureMaxEntries);
    }
    return settings;
}

ProxyConfiguration buildProxyConfiguration(const ProxyLaunchPlan& plan, const ResolvedProviderCredential& credential,
                                           SecretsProvider& secrets, const ProxyRecording& recording) {
    std::optional<std::string> masterKey;
    // Whether clients must authenticate is decided from the upstream key. The credential is read
    // or created only then, and the Xcode sync runs only with a key in hand.
    if (LocalProxyCredential::requiresAuthentication(false, credential.apiKey)) {
        masterKey = LocalProxyCredential::resolveOrCreate(secrets);
        // An installed Xcode agent configuration keeps working with this proxy.
        XcodeConfigManager::synchronizeLocalProxyCredentialIfInstalled(*masterKey);
    }

    // An upstream URL in the plan is used verbatim; otherwise the provider's preferred base URL is
    // used.
    ProxyConfigurationSettings settings = standardProxySettings(
        credential.provider, plan.upstreamUrl ? *plan.upstreamUrl : credential.provider.preferredAPIBaseURL(),
        credential.apiKey, masterKey, plan.models);
    settings.port = plan.port;
    settings.sessionStats = recording.sessionStats;
    // A cache of its own per configuration: a later proxy rebuilds its recorder from the
    // logging settings of that moment.
    const InputOutputLoggingPreferencesStore loggingPreferences(InputOutputLoggingPreferencesStore::defaultURL());
    auto loggerCache = InputOutputLoggerSessionCache::make();
    // The session is prepared before its provider is taken, so the provider is handed out for a
    // cache that already holds this source and session.
    loggerCache->prepare(recording.source, recording.sessionID, loggingPreferences);
    settings.inputOutputLoggerProvider = loggerCache->provider(recording.source, recording.sessionID, loggingPreferences);
    settings.promptCaching = configuration(plan.promptCaching);
    settings.contextCompaction = resolveContextCompaction(plan.contextCompaction, standardContextCompactionInputs());
    return ProxyConfiguration(std::move(settings));
}

}  // namespace corvane::cli
