/*
 * Manages the Xcode agent settings that route Xcode to the local proxy, through
 * XcodeConfigManager, for install, remove and status. Install validates the port, probes the proxy
 * for whether it needs authentication, resolves a client token from the secrets store and writes
 * the config. It then makes a separate HTTP check to warn when nothing answers. Each subcommand
 * keeps its own shared options captured by its action and prints a JSON envelope or plain text,
 * and manager failures become E031 or E032.
 */
#include "cli/commands/config/config_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/format/error_text.hpp"
#include "core/platform/http_get.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// Timeout in seconds passed to LocalProxyProbe::probe.
constexpr double probeSeconds = 1.5;
// Lower bound of the accepted port range; the uint16_t type caps the upper end at 65535.
constexpr std::uint16_t lowestInstallPort = 1024;

// Any HTTP answer below 500 means something serves the port (a 401 proxy included).
bool isProxyReachable(std::uint16_t port) {
    // Any exception from the GET counts as unreachable, and so does a 5xx answer.
    try {
        const auto response = http::get({.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models",
                                         .idleTimeout = std::chrono::seconds(2)});
        return response.statusCode >= 200 && response.statusCode <= 499;
    } catch (const std::exception&) {
        return false;
    }
}

void runInstall(std::uint16_t port, bool json, CommandContext& context) {
    const std::string portText = std::to_string(port);
    // Checked before probing or writing anything, so a refused port leaves the existing config
    // untouched.
    if (port < lowestInstallPort) {
        throw CLIFailure("E030", "Invalid port " + portText + " for Xcode config.", "Use a port in the range 1024-65535.");
    }
    // The probe sits outside the try, so only store, credential and manager errors are mapped to
    // E031.
    const auto probe = LocalProxyProbe::probe(port, probeSeconds);
    XcodeConfigManager::Status installed;
    try {
        auto store = SecretsProviderFactory::make();
        // The probe's authenticationRequired flag is passed along with the store to resolve the
        // token written into the config.
        const auto token = LocalProxyCredential::resolveForClient(probe.authenticationRequired, *store);
        installed = XcodeConfigManager::install(port, token);
    } catch (const std::exception& error) {
        throw CLIFailure("E031", std::string("Failed to install Xcode config: ") + errorText(error),
                         "Check that ~/Library/Developer/Xcode/CodingAssistant is writable.");
    }
    // Reachability is checked after writing, so an unreachable proxy only produces a warning and
    // the install still succeeds.
    const bool reachable = isProxyReachable(port);
    // The JSON output carries the manager's status and the separate reachability result side by
    // side.
    if (json) {
        boost::json::object data;
        data["status"] = "installed";
        data["installed"] = installed.installed();
        data["port"] = port;
        data["settings_path"] = XcodeConfigManager::settingsFileURL().string();
        data["settings_file_present"] = installed.settingsFilePresent;
        data["defaults_override_present"] = installed.defaultsOverridePresent;
        data["proxy_reachable"] = reachable;
        std::vector<NextAction> actions;
        // An unreachable port adds a start_proxy next action carrying the exact start command, for
        // example corvane start --port 4000.
        if (!reachable) {
            NextAction start;
            start.id = "start_proxy";
            start.command = "corvane start --port " + portText;
            start.message = "Xcode config points at a port where no proxy responded.";
            actions.push_back(std::move(start));
        }
        printEnvelope(AgentEnvelope::forCommand("config install", data, actions), context);
        return;
    }
    // Plain output always ends with the relaunch reminder, with the warning placed before it when
    // nothing answered.
    std::string text = "Xcode config installed. Routing to 127.0.0.1:" + portText + ".";
    if (!reachable) {
        text += "\nWARNING: No proxy responded on 127.0.0.1:" + portText + ". Start one with 'corvane start --port " +
                portText + "'.";
    }
    text += "\nIf Xcode is open, quit and relaunch Xcode for changes to take effect.";
    context.out << text << "\n" << std::flush;
}

void runRemove(bool json, CommandContext& context) {
    XcodeConfigManager::RemovalResult result;
    try {
        result = XcodeConfigManager::remove();
    } catch (const std::exception& error) {
        throw CLIFailure("E032", std::string("Failed to remove Xcode config: ") + errorText(error),
                         "Check file permissions under ~/Library/Developer/Xcode/CodingAssistant.");
    }
    // Counts as removed if either the settings file or the defaults override went away. Neither
    // means nothing was installed, which is not an error.
    const bool removed = result.settingsRemoved || result.defaultsOverrideRemoved;
    if (json) {
        boost::json::object data;
        data["status"] = removed ? "removed" : "not-installed";
        data["installed"] = result.status.installed();
        data["settings_removed"] = result.settingsRemoved;
        data["defaults_override_removed"] = result.defaultsOverrideRemoved;
        data["settings_path"] = XcodeConfigManager::settingsFileURL().string();
        printEnvelope(AgentEnvelope::forCommand("config remove", data), context);
        return;
    }
    context.out << (removed ? "Xcode config removed. If Xcode is open, quit and relaunch Xcode for changes to take effect."
                            : "Xcode config was not installed. No changes made.")
                << "\n"
                << std::flush;
}

void runStatus(bool json, CommandContext& context) {
    // Status is read outside any try, so its exceptions are not mapped to an E code here.
    const auto status = XcodeConfigManager::status();
    if (json) {
        boost::json::object data;
        data["status"] = status.installed() ? "installed" : "not-installed";
        data["installed"] = status.installed();
        data["settings_path"] = XcodeConfigManager::settingsFileURL().string();
        data["settings_file_present"] = status.settingsFilePresent;
        data["defaults_override_present"] = status.defaultsOverridePresent;
        if (status.configuredBaseURL) data["base_url"] = *status.configuredBaseURL;
        printEnvelope(AgentEnvelope::forCommand("config status", data), context);
        return;
    }
    if (!status.installed()) {
        context.out << "Xcode config is not installed.\n" << std::flush;
        return;
    }
    // Reports each piece separately; an absent base URL prints (unknown).
    context.out << "Xcode config is installed.\nsettings.json: " << (status.settingsFilePresent ? "present" : "missing")
                << "\ndefaults override: " << (status.defaultsOverridePresent ? "present" : "missing")
                << "\nANTHROPIC_BASE_URL: " << status.configuredBaseURL.value_or("(unknown)") << "\n"
                << std::flush;
}

}  // namespace

void registerConfigCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* group = parent.add_subcommand("config", "Manage Xcode Agent config routing for Corvane.");

    CLI::App* install = group->add_subcommand("install", "Install Xcode Agent config so Xcode routes through Corvane.");
    // The port stays text, defaulting to 4000, until the action runs, where parsePortArgument
    // turns it into a number.
    auto portText = std::make_shared<std::string>("4000");
    auto installJson = std::make_shared<bool>(false);
    addPortOption(*install, *portText, "Proxy port for ANTHROPIC_BASE_URL.");
    install->add_flag("--json", *installJson, "Emit JSON output.");
    // Each action captures its own shared options by value and the context by reference, so the
    // context must outlive the app.
    context.setAction(install, [&context, portText, installJson] {
        const auto port = *parsePortArgument(*portText);
        runReporting(context, "config install", *installJson, [&] { runInstall(port, *installJson, context); });
    });

    CLI::App* remove =
        group->add_subcommand("remove", "Remove Corvane Xcode Agent config and restore default Xcode routing.");
    auto removeJson = std::make_shared<bool>(false);
    remove->add_flag("--json", *removeJson, "Emit JSON output.");
    context.setAction(remove, [&context, removeJson] {
        runReporting(context, "config remove", *removeJson, [&] { runRemove(*removeJson, context); });
    });

    CLI::App* status = group->add_subcommand("status", "Show whether Corvane Xcode Agent config is currently installed.");
    auto statusJson = std::make_shared<bool>(false);
    status->add_flag("--json", *statusJson, "Emit JSON output.");
    context.setAction(status, [&context, statusJson] {
        runReporting(context, "config status", *statusJson, [&] { runStatus(*statusJson, context); });
    });
}

}  // namespace corvane::cli
