/*
 * Registers the `setup` command group and its `xcode` subcommand with CLI11. Flags are bound into
 * a shared SetupXcodeOptions, and the port is kept as text until the action runs. The action then
 * parses the port, blanks any `--key` value from the process arguments and hands the options to
 * runSetupXcode with the real daemon launcher.
 */
#include "cli/commands/setup/setup_command.hpp"

#include <CLI/App.hpp>

#include <memory>

#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/process_arguments.hpp"
#include "core/config/corvane_defaults.hpp"

namespace corvane::cli {
namespace {

void registerSetupXcodeCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("xcode", "Configure Corvane for Xcode Agent routing.");
    auto options = std::make_shared<SetupXcodeOptions>();
    // The port stays as text so parsePortArgument runs only when the subcommand fires. Both this
    // and the options live in shared pointers because the action lambda outlives this function.
    auto portText = std::make_shared<std::string>("4000");
    addPortOption(*command, *portText, "Proxy port for the local listener.");
    command->add_option("--provider", options->provider,
                        "Upstream provider (" + CorvaneDefaults::providerOptionsDescription() +
                            "). Omit to select the sole configured provider.");
    command->add_option("--upstream-url", options->upstreamUrl, "Override the upstream API base URL.");
    command->add_option("--key", options->key, "Upstream API key value (stored before startup when possible).");
    command->add_flag("--key-stdin", options->keyStdin, "Read a single API key line from stdin.");
    command->add_option("--model", options->model, "Preferred upstream model. Defaults to glm-4.7 for z.ai.");
    command->add_flag("--json", options->json, "Emit JSON output.");

    // The context is captured by reference, so it must outlive the CLI app and its parse.
    context.setAction(command, [&context, options, portText] {
        options->port = *parsePortArgument(*portText);
        // A daemon this run starts gets the key on standard input, never from this list.
        if (options->key) processArguments::scrubOptionValue("--key");
        // The inner lambda captures by reference. It is only valid while runReporting calls it,
        // and the lambda must not be kept.
        runReporting(context, "setup xcode", options->json,
                     [&] { runSetupXcode(*options, CLIProxyRuntime::launchDaemon, context); });
    });
}

}  // namespace

void registerSetupCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("setup", "Run guided setup workflows for Corvane.");
    registerSetupXcodeCommand(*group, context);
}

}  // namespace corvane::cli
