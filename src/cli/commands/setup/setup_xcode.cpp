/*
 * Runs the `setup xcode` flow in a fixed order. It checks the port, picks a provider, reads an
 * inline key and checks any upstream URL override. Then it stores the key, proves a credential
 * exists, starts a daemon only when nothing answers on the port, installs the Xcode routing config
 * and probes one last time. SetupOutcome collects each step's result and feeds both the JSON
 * payload and the text summary. Every step throws a CLIFailure with its own code, so a failure
 * stops all later steps. The daemon launcher is passed in by the caller rather than called
 * directly.
 */
#include <boost/json/object.hpp>

#include <ostream>
#include <variant>

#include "cli/commands/auth/auth_support.hpp"
#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/commands/setup/setup_command.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// Timeout in seconds shared by all three probes of one run: in ensureProxy, in installXcodeRouting
// and the final check.
constexpr double probeSeconds = 1.5;

// The backend and optional file path that authBackendInfo reports after a write. A present path
// switches the summary to the "file backend" wording.
struct StoredAuth {
    std::string backend;
    std::optional<std::string> path;
};

// Filled step by step in runSetupXcode: model, then storedAuth, then proxyStatus and managed, then
// xcode, and finally modelsCount.
struct SetupOutcome {
    std::string proxyStatus;
    bool managed = false;
    std::string model;
    XcodeConfigManager::Status xcode;
    std::optional<std::int64_t> modelsCount;
    std::optional<StoredAuth> storedAuth;
};

std::string logHint() { return "Check " + CLIProxyRuntime::proxyLogPath().string() + " for details."; }

std::string validProviders() { return "Valid: " + CorvaneDefaults::providerOptionsDescription(); }

// The typed id as it is, else the sole configured provider.
std::string chosenProvider(const SetupXcodeOptions& options) {
    // The store is opened and queried before the explicit check, so even a typed `--provider`
    // causes a secrets lookup.
    auto store = SecretsProviderFactory::make();
    const auto choices = ProviderCredentialResolver::configuredProviderChoices(*store, processEnvironment());
    if (options.provider) return *options.provider;
    if (choices.size() == 1) return choices.front().provider;
    // Reached with zero choices or with two or more. The two action indexes follow the choices:
    // with two choices they are 3 and 4. They only shape the list shown in the E047 suggestion.
    const ProviderSelectionPrompt prompt{choices, static_cast<std::int64_t>(choices.size()) + 1,
                                         static_cast<std::int64_t>(choices.size()) + 2};
    throw CLIFailure("E047", "Choose an upstream provider with --provider.", prompt.humanList());
}

// A missing or whitespace-only `--model` falls back to the provider's default agent model. If the
// provider has none, the result is empty, which later means "(all)" in the summary, no "model" key
// in the payload and no model in the daemon request.
std::string resolvedModel(const SetupXcodeOptions& options, UpstreamProvider provider) {
    if (options.model) {
        auto trimmed = text::trimmed(*options.model);
        if (!trimmed.empty()) return trimmed;
    }
    return std::string(provider.defaultAgentModel().value_or(""));
}

[[noreturn]] void failInvalidURL(const std::string& id, const std::string& url, const std::string& reason) {
    throw CLIFailure("E050", "Invalid upstream URL override for provider " + id + ": " + url, reason);
}

// Stores the key under the provider's credential name; none when nothing was stored.
std::optional<StoredAuth> storeKey(UpstreamProvider provider, const std::optional<std::string>& key,
                                   SecretsProvider& store) {
    const auto name = provider.secretKey();
    // No key given, or a provider without a credential name: nothing is written, and storedAuth
    // stays absent in both outputs.
    if (!key || !name) return std::nullopt;
    try {
        store.set(std::string(*name), *key);
    } catch (const std::exception& error) {
        // Any store error becomes E043, so the run stops before any probe or daemon start.
        throw CLIFailure("E043",
                         "Failed to store API key for provider " + std::string(provider.rawValue()) + ": " + errorText(error),
                         "Verify secrets store permissions and retry.");
    }
    // Read after the write: the backend that took the key.
    const auto info = authBackendInfo(store);
    return StoredAuth{info.backend, info.path};
}

// Proves that a key is available or not needed; the resolved values are not used further.
void requireCredential(const std::string& id, const SetupXcodeOptions& options, const std::optional<std::string>& key,
                       SecretsProvider& store) {
    // The inline key may be absent; the resolver then looks in the store and the environment, so a
    // key stored by an earlier `auth set` passes this check.
    const auto resolution =
        ProviderCredentialResolver::resolve(id, key, options.upstreamUrl, store, processEnvironment());
    if (std::holds_alternative<ResolvedProviderCredential>(resolution)) return;
    if (std::holds_alternative<MissingAPIKey>(resolution)) {
        throw CLIFailure("E004", "No API key found for provider " + id + ".",
                         "Pass --key, use --key-stdin, or run 'corvane auth set --provider " + id + "'.");
    }
    if (const auto* invalid = std::get_if<InvalidUpstreamURL>(&resolution)) {
        failInvalidURL(id, invalid->url, invalid->reason);
    }
    // Every other resolver outcome, such as an unknown id or a selection prompt, ends here as
    // E001.
    throw CLIFailure("E001", "Unable to resolve provider " + id + ".", validProviders());
}

// A proxy that answers is left as it is; otherwise the daemon is started.
void ensureProxy(const SetupXcodeOptions& options, const std::string& id, const std::optional<std::string>& key,
                 const std::string& model, const DaemonLauncher& launch, SetupOutcome& outcome) {
    // A reachable port skips the launch entirely. Here managed only reflects whether a PID file
    // exists, not which process owns the port.
    if (LocalProxyProbe::probe(options.port, probeSeconds).reachable) {
        outcome.managed = PidFile::read().has_value();
        outcome.proxyStatus = outcome.managed ? "already_running" : "already_running_unmanaged";
        return;
    }
    CLIProxyRuntime::DaemonLaunchRequest request;
    request.port = options.port;
    request.provider = id;
    request.upstreamUrl = options.upstreamUrl;
    request.key = key;
    if (!model.empty()) request.model = model;
    // Setup offers no flags for caching or compaction, so the daemon always gets automatic modes
    // and no model when the resolved model is empty.
    request.promptCaching = CLIPromptCachingMode::automatic;
    request.contextCompaction = CLIContextCompactionMode::automatic;
    request.json = false;
    try {
        // Any std::exception from the launcher becomes E012 with the log-file hint.
        outcome.managed = launch(request).managed;
    } catch (const std::exception& error) {
        throw CLIFailure("E012", std::string("Failed to start Corvane daemon: ") + errorText(error), logHint());
    }
    outcome.proxyStatus = outcome.managed ? "started" : "started_unmanaged";
}

void installXcodeRouting(std::uint16_t port, SetupOutcome& outcome) {
    // A fresh probe after ensureProxy tells whether the running proxy demands authentication. That
    // decides which local credential goes into the Xcode config.
    const auto probe = LocalProxyProbe::probe(port, probeSeconds);
    try {
        auto store = SecretsProviderFactory::make();
        const auto credential = LocalProxyCredential::resolveForClient(probe.authenticationRequired, *store);
        outcome.xcode = XcodeConfigManager::install(port, credential);
    } catch (const std::exception& error) {
        // E031 covers errors from both credential resolution and the config install, since both
        // sit in the same try block.
        throw CLIFailure("E031", std::string("Failed to install Xcode config: ") + errorText(error),
                         "Check that ~/Library/Developer/Xcode/CodingAssistant is writable.");
    }
}

// Optional keys are left out rather than emitted empty: "model" when no model was resolved,
// "models_count" when the probe gave none, and "auth_backend"/"auth_path" when nothing was stored.
boost::json::object payload(const SetupXcodeOptions& options, const std::string& id, const SetupOutcome& outcome) {
    boost::json::object data;
    data["status"] = "configured";
    data["proxy_status"] = outcome.proxyStatus;
    data["managed"] = outcome.managed;
    data["port"] = options.port;
    data["provider"] = id;
    if (!outcome.model.empty()) data["model"] = outcome.model;
    data["settings_path"] = XcodeConfigManager::settingsFileURL().string();
    data["settings_file_present"] = outcome.xcode.settingsFilePresent;
    data["defaults_override_present"] = outcome.xcode.defaultsOverridePresent;
    if (outcome.modelsCount) data["models_count"] = *outcome.modelsCount;
    if (outcome.storedAuth) {
        data["auth_backend"] = outcome.storedAuth->backend;
        if (outcome.storedAuth->path) data["auth_path"] = *outcome.storedAuth->path;
    }
    data["default_provider_diverges_from_cli"] = false;
    return data;
}

std::string summary(const SetupXcodeOptions& options, UpstreamProvider provider, const SetupOutcome& outcome) {
    std::string text = "Xcode setup complete.\nProxy: " + outcome.proxyStatus + " on 127.0.0.1:" +
                       std::to_string(options.port) + " (" + (outcome.managed ? "managed" : "unmanaged") +
                       ")\nUpstream: " + std::string(provider.title()) + " [" +
                       (outcome.model.empty() ? "(all)" : outcome.model) +
                       "]\nXcode config: installed at " + XcodeConfigManager::settingsFileURL().string() +
                       "\n/v1/models: reachable";
    if (outcome.modelsCount) {
        // Plural by count: 1 gives " (1 model)" and 3 gives " (3 models)".
        text += " (" + std::to_string(*outcome.modelsCount) + " model" + (*outcome.modelsCount == 1 ? "" : "s") + ")";
    }
    text += "\nIf Xcode is open, quit and relaunch it to pick up the new routing.";
    if (outcome.storedAuth) {
        // A stored path means the file backend and is printed. Without a path, only the backend
        // name is shown.
        text += outcome.storedAuth->path ? " Stored auth in file backend at " + *outcome.storedAuth->path + "."
                                         : " Stored auth in " + outcome.storedAuth->backend + " backend.";
    }
    return text;
}

}  // namespace

void runSetupXcode(const SetupXcodeOptions& options, const DaemonLauncher& launch, CommandContext& context) {
    const std::string portText = std::to_string(options.port);
    // Port 0 would start a daemon on a random port and point Xcode at port 0.
    if (options.port == 0) {
        throw CLIFailure("E030", "Invalid port " + portText + " for Xcode config.", "Use a port in the range 1024-65535.");
    }
    const std::string id = chosenProvider(options);
    // Both a typed id and the single configured provider pass through this lookup. An unrecognised
    // id stops the run with E001 before any key is read.
    const auto provider = UpstreamProvider::fromRawValue(id);
    if (!provider) throw CLIFailure("E001", "Unknown provider: " + id, validProviders());
    // With `--key-stdin` the key line comes from context.in, the command's input stream.
    const auto key = CLIProxyRuntime::readInlineKey(options.key, options.keyStdin, context.in);

    SetupOutcome outcome;
    outcome.model = resolvedModel(options, *provider);
    // The override is classified before anything is stored, so an invalid URL fails with E050 and
    // leaves the secrets store untouched.
    if (options.upstreamUrl) {
        const auto trust = ProviderCredentialResolver::classifyOverride(*options.upstreamUrl, *provider);
        if (trust.kind == UpstreamOverrideTrust::Kind::invalid) failInvalidURL(id, *options.upstreamUrl, trust.reason);
    }
    auto store = SecretsProviderFactory::make();
    // Stored before the probe, also when a proxy already answers.
    outcome.storedAuth = storeKey(*provider, key, *store);
    requireCredential(id, options, key, *store);

    ensureProxy(options, id, key, outcome.model, launch, outcome);
    installXcodeRouting(options.port, outcome);

    // Even after the config is installed, an unreachable port fails the run with E012. The Xcode
    // config written by the previous step stays in place.
    const auto final = LocalProxyProbe::probe(options.port, probeSeconds);
    if (!final.reachable) {
        throw CLIFailure("E012", "Corvane did not respond on 127.0.0.1:" + portText + " after setup.", logHint());
    }
    // The probe's model count may be absent; then no count appears in either output.
    outcome.modelsCount = final.modelCount;

    // JSON mode prints the envelope and skips the text summary entirely.
    if (options.json) {
        printEnvelope(AgentEnvelope::forCommand("setup xcode", payload(options, id, outcome)), context);
        return;
    }
    context.out << summary(options, *provider, outcome) + "\n" << std::flush;
}

}  // namespace corvane::cli
