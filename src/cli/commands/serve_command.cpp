/*
 * Registers `serve`, which runs the proxy in the foreground or, with --mcp, an MCP server. CLI11
 * writes most option values into a shared ServeOptions at parse time. Port and the two mode
 * choices are kept as text and converted in the action. The action then removes the key from the
 * process arguments, checks the key, and branches. Proxy mode resolves a provider credential from
 * the secrets provider and starts the foreground proxy, which calls back with the bound port so
 * the start can be announced.
 */
#include "cli/commands/serve_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands/start_command.hpp"
#include "cli/mcp/mcp_server_setup.hpp"
#include "cli/support/cli_option_modes.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/foreground_proxy_run.hpp"
#include "cli/support/process_arguments.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view commandName = "serve";

// Filled in two steps: the parser sets provider, upstream URL, key and both flags, then the action
// replaces the port and both modes. Until then these hold their defaults.
struct ServeOptions {
    std::uint16_t port = CorvaneDefaults::defaultPort;
    std::optional<std::string> provider;
    std::optional<std::string> upstreamUrl;
    std::optional<std::string> key;
    CLIPromptCachingMode promptCaching = CLIPromptCachingMode::automatic;
    CLIContextCompactionMode contextCompaction = CLIContextCompactionMode::automatic;
    bool mcp = false;
    bool json = false;
};

// Called by runForegroundProxy once listening, and it reports boundPort, not options.port.
void announceServing(const ServeOptions& options, const ResolvedProviderCredential& credential,
                     std::uint16_t boundPort, CommandContext& context) {
    if (options.json) {
        boost::json::object payload;
        payload["status"] = "running";
        payload["port"] = boundPort;
        payload["provider"] = credential.provider.rawValue();
        printEnvelope(AgentEnvelope::forCommand(std::string(commandName), std::move(payload)), context);
        return;
    }
    // Text output names the provider by title and JSON by its raw value. The suffix appears only
    // when selectedFromStoredCredentials is set.
    context.out << "Corvane serving on port " << boundPort << " -> " << credential.provider.title()
                << (credential.selectedFromStoredCredentials ? " (selected from stored provider keys)" : "") << "\n";
}

// No running-instance check, no model resolution and no terminal prompt: those are `start`'s.
void startProxyMode(const ServeOptions& options, CommandContext& context) {
    // The same secrets provider serves credential resolution and is then handed to the proxy run.
    auto secrets = SecretsProviderFactory::make();
    const auto credential =
        resolveProxyProviderCredential(options.provider, options.key, options.upstreamUrl, *secrets, commandName);
    // models stays empty: serve passes no model list to the proxy.
    const ForegroundProxyPlan plan{.port = options.port,
                                   .upstreamUrl = options.upstreamUrl,
                                   .promptCaching = options.promptCaching,
                                   .contextCompaction = options.contextCompaction,
                                   .models = {}};
    runForegroundProxy(plan, credential, secrets, context,
                       [&](std::uint16_t boundPort) { announceServing(options, credential, boundPort, context); });
}

// The options become the session defaults of every tool call; only the key has been checked.
void startMCPMode(const ServeOptions& options, CommandContext& context) {
    // Flushes pending output before the MCP server takes over standard output, so nothing left in
    // the buffer is written into its stream later.
    context.out << std::flush;
    mcp::MCPServerSetup::run({.port = options.port,
                              .provider = options.provider,
                              .key = options.key,
                              .upstreamURL = options.upstreamUrl,
                              .promptCaching = options.promptCaching,
                              .contextCompaction = options.contextCompaction});
}

}  // namespace

void registerServeCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("serve", "Run the proxy server (foreground) or start an MCP server over stdio.");
    // Heap-held so the parse targets outlive this function: the action lambda shares them, and
    // CLI11 writes into them during parsing.
    auto options = std::make_shared<ServeOptions>();
    auto portText = std::make_shared<std::string>(std::to_string(CorvaneDefaults::defaultPort));
    auto promptCaching = std::make_shared<std::string>("auto");
    auto contextCompaction = std::make_shared<std::string>("auto");

    addPortOption(*command, *portText, "Port to listen on.");
    addProviderOption(*command, options->provider);
    addUpstreamURLOption(*command, options->upstreamUrl);
    command->add_option("--key", options->key, "Upstream API key.");
    addPromptCachingOption(*command, *promptCaching);
    addContextCompactionOption(*command, *contextCompaction);
    command->add_flag("--mcp", options->mcp, "Run as MCP server over stdio instead of HTTP proxy.");
    command->add_flag("--json", options->json, "Emit JSON output (ignored in MCP mode).");

    context.setAction(command, [&context, options, portText, promptCaching, contextCompaction] {
        // The parse helpers' results are dereferenced unchecked, so the text must already be valid
        // by the time the action runs.
        options->port = *parsePortArgument(*portText);
        options->promptCaching = *promptCachingModeFromArgument(*promptCaching);
        options->contextCompaction = *contextCompactionModeFromArgument(*contextCompaction);
        // Parsed into the options: other users' process listings need not show it meanwhile.
        if (options->key) processArguments::scrubOptionValue("--key");
        // In both modes: in MCP mode it is the default key of every tool call. Standard output
        // there is the protocol's, so a refusal is printed as text on standard error.
        runReporting(context, commandName, options->json && !options->mcp,
                     [&] { options->key = CLIProxyRuntime::checkedKey(options->key); });
        // MCP mode runs outside runReporting, so --json has no effect there, as the flag's help
        // says.
        if (options->mcp) {
            startMCPMode(*options, context);
            return;
        }
        // Failures while resolving the credential or running the proxy are reported by
        // runReporting, as a JSON envelope when --json is set.
        runReporting(context, commandName, options->json, [&] { startProxyMode(*options, context); });
    });
}

}  // namespace corvane::cli
