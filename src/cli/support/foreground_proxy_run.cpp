#include "cli/support/foreground_proxy_run.hpp"

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

#include <unistd.h>

#include "cli/commands/start_command.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "cli/support/start_model_resolver.hpp"
#include "core/config/proxy_configuration.hpp"
#include "core/engine/nio_proxy_server.hpp"
#include "core/format/uuid.hpp"
#include "core/models/model_discovery.hpp"
#include "core/records/input_output_logging_preferences.hpp"
#include "core/records/input_output_logging_recorder.hpp"
#include "core/records/session_report_store.hpp"
#include "core/records/session_stats.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/translation/google_thought_signature_store.hpp"

namespace corvane::cli {
namespace {

constexpr std::int64_t maxRequestBodyBytes = 10485760;
constexpr double googleSignatureTTLSeconds = 300;
constexpr std::ptrdiff_t googleSignatureMaxEntries = 1000;

// Computed before the handler is installed: the handler may only unlink and leave.
char pidFilePathForSignal[4096];

extern "C" void endOnSignal(int) {
    if (pidFilePathForSignal[0] != '\0') ::unlink(pidFilePathForSignal);
    ::_exit(0);
}

void installSignalHandlers() {
    const std::string path = PidFile::pidFilePath().string();
    if (path.size() < sizeof pidFilePathForSignal) {
        std::memcpy(pidFilePathForSignal, path.c_str(), path.size() + 1);
    }
    struct sigaction action{};
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::string discoveryErrorText(const std::exception& error) {
    if (auto* discovery = dynamic_cast<const ModelDiscovery::Error*>(&error)) return discovery->text();
    return error.what();
}

CLIStartModelResolution resolveModels(const StartOptions& options, const ResolvedProviderCredential& credential) {
    try {
        return CLIStartModelResolver::resolve(options.model, credential.provider, options.upstreamUrl,
                                              credential.apiKey);
    } catch (const CLIStartModelResolver::ResolutionError& error) {
        throw CLIFailure("E049", error.what(), error.recoverySuggestion());
    } catch (const std::exception& error) {
        throw CLIFailure("E005",
                         "Failed to discover upstream models for " + std::string(credential.provider.rawValue()) +
                             ": " + discoveryErrorText(error),
                         "Check the upstream URL, verify the server is reachable, or pass --model <id> explicitly.");
    }
}

// The shared launch setting "auto" follows; the launch settings file is not read yet, and its
// defaults keep compaction off.
bool launchSettingCompactionEnabled() { return false; }

// The built-in compaction rules ship empty, so compaction stays off whatever the option says.
bool compactionFeatureAvailable() { return false; }

void announce(const StartOptions& options, const ResolvedProviderCredential& credential,
              const CLIStartModelResolution& models, std::uint16_t boundPort, CommandContext& context) {
    const auto pid = static_cast<std::int64_t>(::getpid());
    if (options.json) {
        StartPayload payload{"running", pid, boundPort, std::string(credential.provider.rawValue()), options.model,
                             false, true};
        printEnvelope(AgentEnvelope::forCommand("start", toJson(payload)), context);
    } else {
        std::string modelText;
        if (options.model) {
            modelText = *options.model;
        } else if (models.wasDiscoveredFromUpstream) {
            modelText = std::to_string(models.models.size()) + " discovered model(s)";
        } else {
            modelText = "(all)";
        }
        context.out << "Corvane running on port " << boundPort << " -> " << credential.provider.title() << " ["
                    << modelText << "] (PID " << pid << ")"
                    << (credential.selectedFromStoredCredentials ? " (selected from stored provider keys)" : "")
                    << "\n";
    }
    context.out << std::flush;
}

}  // namespace

void runForegroundProxy(const StartOptions& options, const ResolvedProviderCredential& credential,
                        const std::shared_ptr<SecretsProvider>& secrets, CommandContext& context) {
    const auto models = resolveModels(options, credential);

    const std::string statsSessionID = Uuid::random().upper();
    auto stats = std::make_shared<SessionStats>(SessionReportStore::defaultURL(), "cli", statsSessionID);
    stats->reset(false);

    std::optional<std::string> masterKey;
    if (LocalProxyCredential::requiresAuthentication(false, credential.apiKey)) {
        masterKey = LocalProxyCredential::resolveOrCreate(*secrets);
    }

    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = options.port, .upstreamProvider = credential.provider};
    settings.upstreamAPIBaseURL = options.upstreamUrl ? *options.upstreamUrl : credential.provider.preferredAPIBaseURL();
    settings.upstreamAPIKey = credential.apiKey;
    settings.masterKey = masterKey;
    settings.allowedModels = std::set<std::string>(models.models.begin(), models.models.end());
    settings.requiresAuth = masterKey.has_value();
    settings.maxRequestBodyBytes = maxRequestBodyBytes;
    settings.anthropicTranslatorMode = AnthropicTranslatorMode::hardened;
    settings.miniMaxRoutingMode = MiniMaxRoutingMode::standard;
    settings.preferredAnthropicUpstreamModel = models.models.empty() ? std::string() : models.models.front();
    settings.sessionStats = stats;
    if (credential.provider == UpstreamProvider::google) {
        settings.googleThoughtSignatureStore =
            std::make_shared<GoogleThoughtSignatureStore>(googleSignatureTTLSeconds, googleSignatureMaxEntries);
    }
    const InputOutputLoggingPreferencesStore loggingPreferences(InputOutputLoggingPreferencesStore::defaultURL());
    auto loggerCache = InputOutputLoggerSessionCache::make();
    loggerCache->prepare("cli", statsSessionID, loggingPreferences);
    settings.inputOutputLoggerProvider = loggerCache->provider("cli", statsSessionID, loggingPreferences);
    settings.promptCaching = configuration(options.promptCaching);
    settings.contextCompaction = resolveContextCompaction(
        options.contextCompaction, {compactionFeatureAvailable, launchSettingCompactionEnabled});
    settings.sessionID = Uuid::random().upper();
    const ProxyConfiguration proxyConfiguration(std::move(settings));

    // Lives until the process ends; nothing ever stops it from inside.
    auto* server = new NIOProxyServer();
    std::uint16_t boundPort = 0;
    try {
        boundPort = server->start(proxyConfiguration);
    } catch (const std::exception& error) {
        throw CLIFailure("E003", std::string("Failed to start server: ") + error.what(),
                         CLIProxyRuntime::bindFailureSuggestion(options.port, error));
    }

    installSignalHandlers();
    PidFile::write(::getpid());
    announce(options, credential, models, boundPort, context);
    for (;;) ::pause();
}

}  // namespace corvane::cli
