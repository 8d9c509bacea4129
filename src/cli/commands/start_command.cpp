/*
 * Implements `corvane start`. It refuses to start while a PID file exists, reads the inline key
 * and blanks `--key` from the process arguments. It may ask for a provider at a terminal and then
 * resolves the credential. From there it either hands off to a detached daemon or discovers models
 * and runs the proxy in the foreground, announcing the bound port once it listens. It also
 * provides the StartPayload JSON shape, the mapping of resolver outcomes to CLI failures and the
 * E047 next actions, which other proxy commands reuse. Registration keeps port, caching and
 * compaction as text, parsed only when the action runs.
 */
#include "cli/commands/start_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <istream>
#include <memory>
#include <ostream>

#include <unistd.h>

#include "cli/daemon/daemon_start_report.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/process_arguments.hpp"
#include "cli/support/foreground_proxy_run.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "cli/support/start_model_resolver.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/error_text.hpp"
#include "core/format/numbers.hpp"
#include "core/format/text.hpp"
#include "core/models/model_discovery.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// Used as the envelope command, as the runReporting name and as the prefix of the next-action ids.
constexpr std::string_view commandName = "start";
// An answer at the provider prompt is one short line.
constexpr std::size_t maxPromptLineBytes = 1024;

// Reads one character at a time until a newline or end of input. Characters past
// maxPromptLineBytes are read and dropped, so the whole line is consumed. Example: 2000 characters
// then a newline yield the first 1024. It returns none only when nothing at all was read; a bare
// "\n" yields an empty string.
std::optional<std::string> readPromptLine(std::istream& in) {
    std::string line;
    char c = 0;
    bool readAny = false;
    while (in.get(c)) {
        readAny = true;
        if (c == '\n') break;
        if (line.size() < maxPromptLineBytes) line += c;
    }
    if (!readAny) return std::nullopt;
    return line;
}

// The provider id a person picks at the terminal, or none to let the resolver decide.
std::optional<std::string> selectedProviderFromInteractivePromptIfNeeded(const StartOptions& options,
                                                                         const std::optional<std::string>& inlineKey,
                                                                         SecretsProvider& secrets,
                                                                         CommandContext& context) {
    // An explicit `--provider` wins. No prompt is shown when a key came inline, when JSON output
    // is wanted or when stdin is not a terminal.
    if (options.provider) return options.provider;
    if (inlineKey || options.json || ::isatty(STDIN_FILENO) != 1) return std::nullopt;

    const auto prompt = ProviderCredentialResolver::selectionPrompt(secrets, processEnvironment());
    context.out << prompt.humanList() << "\n" << "Select a provider or action: " << std::flush;
    const auto line = readPromptLine(context.in);
    if (!line) return std::nullopt;
    const auto answer = text::trimmed(*line);
    // Empty, non-numeric and unmatched answers all return none. The resolver then decides, and
    // that may end in E047.
    if (answer.empty()) return std::nullopt;
    const auto number = numbers::parseDecimal(answer);
    if (!number) return std::nullopt;
    for (const auto& choice : prompt.availableProviders) {
        if (choice.index == *number) return choice.provider;
    }
    // The two action entries print a hint and end the command through ExitCode with exitFailure
    // instead of starting anything.
    if (*number == prompt.addNewAPIKeyIndex) {
        context.out << "Run: corvane auth set --provider <provider>\n" << std::flush;
        throw ExitCode(exitFailure);
    }
    if (*number == prompt.addNewProviderIndex) {
        context.out << "Custom provider setup is available in the Corvane app. Built-in CLI providers: "
                    << CorvaneDefaults::providerOptionsDescription() << "\n"
                    << std::flush;
        throw ExitCode(exitFailure);
    }
    return std::nullopt;
}

// Hands the start to a detached child; only the key given on the command line travels with it.
void runDaemonBranch(const StartOptions& options, const ResolvedProviderCredential& credential,
                     const std::optional<std::string>& inlineKey, CommandContext& context) {
    // The catch order matters. A ReportedFailure keeps the daemon's own code, message and
    // suggestion. Any other exception becomes a generic E012 pointing at the proxy log.
    CLIProxyRuntime::DaemonLaunchResult result;
    try {
        result = CLIProxyRuntime::launchDaemon({.port = options.port,
                                                .provider = std::string(credential.provider.rawValue()),
                                                .upstreamUrl = options.upstreamUrl,
                                                .key = inlineKey,
                                                .model = options.model,
                                                .promptCaching = options.promptCaching,
                                                .contextCompaction = options.contextCompaction,
                                                .json = options.json});
    } catch (const DaemonStartReport::ReportedFailure& reported) {
        throw CLIFailure(reported.failure.code, reported.failure.message, reported.failure.suggestion);
    } catch (const std::exception&) {
        throw CLIFailure("E012", "Daemon process failed to become ready.",
                         "Check " + CLIProxyRuntime::proxyLogPath().string() + " for details.");
    }
    // The payload's model is `--model` as typed; the daemon branch does no model discovery, so it
    // may be absent.
    StartPayload payload{.status = "started",
                         .pid = result.pid,
                         .port = options.port,
                         .provider = std::string(credential.provider.rawValue()),
                         .model = options.model,
                         .daemon = true,
                         .managed = result.managed};
    if (options.json) {
        printEnvelope(AgentEnvelope::forCommand(std::string(commandName), toJson(payload)), context);
    } else {
        context.out << "Corvane daemon started (PID " << result.pid << ", port " << options.port << " -> "
                    << credential.provider.title() << ", " << (result.managed ? "managed" : "unmanaged") << ")\n"
                    << std::flush;
    }
}

std::string discoveryErrorText(const std::exception& error) {
    // Discovery errors carry their own text. Other exceptions fall back to errorText.
    if (auto* discovery = dynamic_cast<const ModelDiscovery::Error*>(&error)) return discovery->text();
    return errorText(error);
}

// A ResolutionError becomes E049 with its own recovery suggestion. Any other failure, such as a
// network error, becomes E005.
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

void announceRunning(const StartOptions& options, const ResolvedProviderCredential& credential,
                     const CLIStartModelResolution& models, std::uint16_t boundPort, CommandContext& context) {
    // The pid is this process's own, since the foreground proxy runs in it.
    const auto pid = static_cast<std::int64_t>(::getpid());
    if (options.json) {
        // Field order follows StartPayload: status "running", pid, port, provider, model, then
        // daemon false and managed true. The port is the bound one from the callback, not the
        // requested one.
        StartPayload payload{"running", pid, boundPort, std::string(credential.provider.rawValue()), options.model,
                             false, true};
        printEnvelope(AgentEnvelope::forCommand(std::string(commandName), toJson(payload)), context);
        return;
    }
    std::string modelText;
    // The model label is either the typed `--model` value, a count of the models found upstream,
    // or "(all)".
    if (options.model) {
        modelText = *options.model;
    } else if (models.wasDiscoveredFromUpstream) {
        modelText = std::to_string(models.models.size()) + " discovered model(s)";
    } else {
        modelText = "(all)";
    }
    context.out << "Corvane running on port " << boundPort << " -> " << credential.provider.title() << " ["
                << modelText << "] (PID " << pid << ")"
                << (credential.selectedFromStoredCredentials ? " (selected from stored provider keys)" : "") << "\n";
}

void runStart(const StartOptions& options, CommandContext& context) {
    // Any PID file value stops the start with E002. The recorded process is not probed here.
    if (auto running = PidFile::read()) {
        throw CLIFailure("E002", "Corvane is already running (PID " + std::to_string(*running) + ").",
                         "Run 'corvane stop' first, or 'corvane status' to check.");
    }

    // The key is read before the scrub, and the scrub runs only when `--key` was given; a stdin
    // key never appears in the arguments.
    const auto inlineKey = CLIProxyRuntime::readInlineKey(options.key, options.keyStdin, context.in);
    // Read: other users' process listings need not show it while the proxy runs.
    if (options.key) processArguments::scrubOptionValue("--key");

    // One secrets store serves the prompt, the resolution and the foreground run.
    auto secrets = SecretsProviderFactory::make();
    const auto chosen = selectedProviderFromInteractivePromptIfNeeded(options, inlineKey, *secrets, context);
    const auto credential =
        resolveProxyProviderCredential(chosen, inlineKey, options.upstreamUrl, *secrets, commandName);
    // The daemon branch returns before resolveModels, so model discovery is left to the daemon.
    if (options.daemon) {
        runDaemonBranch(options, credential, inlineKey, context);
        return;
    }
    const auto models = resolveModels(options, credential);
    const ForegroundProxyPlan plan{.port = options.port,
                                   .upstreamUrl = options.upstreamUrl,
                                   .promptCaching = options.promptCaching,
                                   .contextCompaction = options.contextCompaction,
                                   .models = models.models};
    // The callback fires once the listener is bound, so the announcement reports the port actually
    // in use.
    runForegroundProxy(plan, credential, secrets, context, [&](std::uint16_t boundPort) {
        announceRunning(options, credential, models, boundPort, context);
    });
}

}  // namespace

// "model" and "managed" are left out when absent rather than written as null.
boost::json::value toJson(const StartPayload& payload) {
    boost::json::object object;
    object["status"] = payload.status;
    object["pid"] = payload.pid;
    object["port"] = payload.port;
    object["provider"] = payload.provider;
    if (payload.model) object["model"] = *payload.model;
    object["daemon"] = payload.daemon;
    if (payload.managed) object["managed"] = *payload.managed;
    return object;
}

// Turns each resolver outcome into a result or a failure: resolved is returned, a selection prompt
// is E047, an unknown id is E001, a missing key is E004, and a bad override URL is E050.
ResolvedProviderCredential resolveProxyProviderCredential(const std::optional<std::string>& provider,
                                                          const std::optional<std::string>& key,
                                                          const std::optional<std::string>& upstreamUrl,
                                                          SecretsProvider& secrets, std::string_view command) {
    const auto resolution =
        ProviderCredentialResolver::resolve(provider, key, upstreamUrl, secrets, processEnvironment());
    if (auto* resolved = std::get_if<ResolvedProviderCredential>(&resolution)) return *resolved;
    if (auto* prompt = std::get_if<ProviderSelectionPrompt>(&resolution)) {
        // An empty choice list gets the "none found" message. Otherwise the user is asked to
        // choose. Both carry the printed list and the next actions.
        const std::string message = prompt->availableProviders.empty()
                                        ? "No configured provider API keys were found."
                                        : "Choose which configured provider Corvane should use.";
        throw CLIFailure("E047", message, prompt->humanList(), selectionNextActions(*prompt, command));
    }
    if (auto* unknown = std::get_if<UnknownProvider>(&resolution)) {
        throw CLIFailure("E001", "Unknown provider: " + unknown->text,
                         "Valid: " + CorvaneDefaults::providerOptionsDescription());
    }
    if (auto* missing = std::get_if<MissingAPIKey>(&resolution)) {
        const std::string id(missing->provider.rawValue());
        throw CLIFailure("E004", "No API key found for provider " + id + ".",
                         "Run 'corvane auth set --provider " + id + "', pass --key, or set " +
                             missing->secretKeyName.value_or("the provider env var") + ".");
    }
    // Every outcome not matched above is taken as InvalidUpstreamURL.
    const auto& invalid = std::get<InvalidUpstreamURL>(resolution);
    throw CLIFailure("E050",
                     "Invalid upstream URL override for provider " + std::string(invalid.provider.rawValue()) + ": " +
                         invalid.url,
                     invalid.reason);
}

// Example: for command "start" with two choices, the result is three actions: "start_with_<id>"
// for each choice, then "auth_set" last.
std::vector<NextAction> selectionNextActions(const ProviderSelectionPrompt& prompt, std::string_view command) {
    std::vector<NextAction> actions;
    for (const auto& choice : prompt.availableProviders) {
        NextAction action;
        action.id = std::string(command) + "_with_" + choice.provider;
        action.command = "corvane " + std::string(command) + " --provider " + choice.provider;
        actions.push_back(std::move(action));
    }
    NextAction authSet;
    authSet.id = "auth_set";
    authSet.command = "corvane auth set --provider <provider>";
    actions.push_back(std::move(authSet));
    return actions;
}

void registerStartCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("start", "Start the proxy server.");
    auto options = std::make_shared<StartOptions>();
    // The default port comes from CorvaneDefaults here, while `setup xcode` uses the literal
    // "4000".
    auto portText = std::make_shared<std::string>(std::to_string(CorvaneDefaults::defaultPort));
    auto promptCaching = std::make_shared<std::string>("auto");
    auto contextCompaction = std::make_shared<std::string>("auto");

    addPortOption(*command, *portText, "Port to listen on.");
    addProviderOption(*command, options->provider);
    addUpstreamURLOption(*command, options->upstreamUrl);
    command->add_option("--key", options->key,
                        "Upstream API key. Falls back to keychain/secrets store if omitted. Blanked from the process "
                        "list once read; --key-stdin keeps it out of the process list altogether.");
    command->add_flag("--key-stdin", options->keyStdin,
                      "Read a single API key line from stdin (keeps the key out of the process list).");
    command->add_option("--model", options->model,
                        "Upstream model(s) to route requests to, comma-separated (e.g. 'gpt-4o,claude-3-opus'). "
                        "First model is preferred for Anthropic translation.");
    addPromptCachingOption(*command, *promptCaching);
    addContextCompactionOption(*command, *contextCompaction);
    command->add_flag("--json", options->json, "Emit JSON output.");
    command->add_flag("--daemon", options->daemon, "Run in background (writes PID file).");

    // Each shared pointer is captured by value so the parsed text survives until the action runs;
    // the context is captured by reference.
    context.setAction(command, [&context, options, portText, promptCaching, contextCompaction] {
        options->port = *parsePortArgument(*portText);
        // Mode strings are turned into enums only at action time, just before the run.
        options->promptCaching = *promptCachingModeFromArgument(*promptCaching);
        options->contextCompaction = *contextCompactionModeFromArgument(*contextCompaction);
        runReporting(context, commandName, options->json, [&] { runStart(*options, context); });
    });
}

}  // namespace corvane::cli
