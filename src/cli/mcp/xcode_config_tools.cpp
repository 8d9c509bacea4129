// "xcode_config_install" and "xcode_config_remove": Xcode's agent routing, changed only with
// the server's consent and the call's own.
#include <boost/json/object.hpp>

#include <exception>
#include <string>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/mcp/mcp_consent.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/readiness_tools.hpp"
#include "cli/support/agent_readiness_services.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/format/error_text.hpp"
#include "core/secrets/local_proxy_credential.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli::mcp {
namespace {

// How long, in seconds, the install waits on the local proxy probe; the probe's answer decides
// which credential resolveForClient picks for the written config.
constexpr double probeTimeoutSeconds = 1.5;
// Appended to the install text and to the text of an actual removal; its leading line feed keeps
// it on its own line.
constexpr const char* restartNotice = "\nIf Xcode is open, the user MUST quit and relaunch Xcode for changes to take effect.";

// The install's "data". "status" is the fixed string "installed", while "installed" and the
// presence flags come from the manager's Status as install returned it.
struct XcodeConfigToolPayload {
    std::int64_t port = 0;
    std::string settingsPath;
    XcodeConfigManager::Status status;

    boost::json::value toJson() const {
        boost::json::object object;
        object["status"] = "installed";
        object["installed"] = status.installed();
        object["port"] = port;
        object["settings_path"] = settingsPath;
        object["settings_file_present"] = status.settingsFilePresent;
        object["defaults_override_present"] = status.defaultsOverridePresent;
        // base_url appears only when the status carries a configured base URL.
        if (status.configuredBaseURL) object["base_url"] = *status.configuredBaseURL;
        return object;
    }
};

boost::json::value removalJson(const XcodeConfigManager::RemovalResult& removal, const std::string& settingsPath) {
    boost::json::object object;
    // Removing either piece counts as "removed"; only when neither was removed is the status
    // "not-installed".
    object["status"] = removal.settingsRemoved || removal.defaultsOverrideRemoved ? "removed" : "not-installed";
    object["installed"] = removal.status.installed();
    object["settings_removed"] = removal.settingsRemoved;
    object["defaults_override_removed"] = removal.defaultsOverrideRemoved;
    object["settings_path"] = settingsPath;
    return object;
}

// Both consents, the server's first; none means the first refusal to answer with.
std::optional<ToolResult> consentRefusal(const ToolCallContext& call, const std::string& change,
                                         const std::string& confirmed) {
    // The server-wide switch is checked first, so a call that also lacks its own flag is refused
    // with E052, not E053.
    if (!MCPXcodeConfigConsent::environmentAllowsWrites()) {
        return toolError(call.tool, "E052_XCODE_CONFIG_WRITE_NOT_ALLOWED",
                         "MCP Xcode config writes are disabled for this server session.",
                         "Ask the user to run `corvane config " + change +
                             "` themselves, or restart MCP with CORVANE_MCP_ALLOW_XCODE_CONFIG=1 before retrying.");
    }
    // Even when the server allows writes, each call must carry its own allow_xcode_config_write
    // flag.
    if (!flagArgument(call.arguments, "allow_xcode_config_write")) {
        return toolError(call.tool, "E053_XCODE_CONFIG_WRITE_NOT_ALLOWED",
                         std::string(call.tool) + " requires explicit per-call confirmation.",
                         "After the user confirms " + confirmed + ", retry with allow_xcode_config_write: true.");
    }
    // No refusal, so the caller goes on with the change.
    return std::nullopt;
}

}  // namespace

ToolOutcome xcodeConfigInstallTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    // A refusal returns before anything is probed or written.
    if (auto refusal = consentRefusal(call, "install", "this persistent Xcode routing change")) return *refusal;

    // The port the running proxy bound, or empty when none runs. It steers both the default port
    // and the warnings below.
    const auto runningPort = call.proxyState.currentPort();
    std::uint16_t defaultPort = call.defaults.port;
    // A server started on port 0 points Xcode at the port its proxy really bound; port 0
    // itself is never written, as no client can reach it.
    if (defaultPort == 0 && runningPort) defaultPort = *runningPort;
    // A given port argument overrides the default, and portArgument's error result is returned as
    // it stands.
    const auto port = portArgument(call.arguments, "port", defaultPort, tool, false);
    if (port.error) return *port.error;
    // With defaults.port 0 and no proxy running, defaultPort stays 0, so this refusal keeps the
    // unreachable port 0 out of Xcode's config.
    if (port.value == 0) return toolError(tool, "E030", "Invalid port 0. Use 1024-65535.");

    std::string warning;
    // Warnings never stop the install. With no proxy, or with one bound elsewhere (say 4001 while
    // 4000 is written), the config is still written and only the text warns.
    if (!runningPort) {
        warning = "\nWARNING: No Corvane proxy is currently running. Start one with proxy_start before Xcode tries to "
                  "connect.";
    } else if (*runningPort != port.value) {
        const auto bound = std::to_string(*runningPort);
        warning = "\nWARNING: Proxy is running on port " + bound + " but config points at port " +
                  std::to_string(port.value) + ". Consider using port " + bound + " instead.";
    }

    // The probe targets the port being written, not the running one, so its authentication answer
    // fits the address Xcode will use.
    const auto probe = LocalProxyProbe::probe(port.value, probeTimeoutSeconds);
    XcodeConfigManager::Status status;
    try {
        // Any std::exception from opening the secrets store, resolving the credential or writing
        // the config becomes the E031 result instead of propagating.
        auto store = SecretsProviderFactory::make();
        const auto credential = LocalProxyCredential::resolveForClient(probe.authenticationRequired, *store);
        status = XcodeConfigManager::install(port.value, credential);
    } catch (const std::exception& error) {
        return toolError(tool, "E031", "Failed to write Xcode config: " + errorText(error) + ".",
                         std::string("Check that ~/Library/Developer/Xcode/CodingAssistant/ is writable."));
    }

    const XcodeConfigToolPayload payload{port.value, XcodeConfigManager::settingsFileURL().string(), status};
    std::string text = "Xcode config installed. Routing: 127.0.0.1:" + std::to_string(port.value) + "." + warning +
                       restartNotice;
    std::vector<NextAction> actions;
    // Only when no proxy runs does the answer suggest starting one, on the port just written, so
    // Xcode and the proxy agree.
    if (!runningPort) actions.push_back(startProxyNextAction({{"port", static_cast<std::int64_t>(port.value)}}));
    return toolSuccess(tool, payload.toJson(), std::move(text), std::move(actions));
}

ToolOutcome xcodeConfigRemoveTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    if (auto refusal = consentRefusal(call, "remove", "restoring direct Anthropic routing")) return *refusal;
    XcodeConfigManager::RemovalResult removal;
    try {
        // A failure becomes E032; unlike the install failure, it carries no suggestion.
        removal = XcodeConfigManager::remove();
    } catch (const std::exception& error) {
        return toolError(tool, "E032", "Failed to remove Xcode config: " + errorText(error));
    }
    // Uses the same either-piece rule as removalJson, so the text and the "status" field always
    // agree.
    const bool removed = removal.settingsRemoved || removal.defaultsOverrideRemoved;
    std::string text = removed ? std::string("Xcode config removed. Xcode will route to Anthropic directly.") +
                                     restartNotice
                               : std::string("Xcode config was not installed. No action taken.");
    return toolSuccess(tool, removalJson(removal, XcodeConfigManager::settingsFileURL().string()), std::move(text));
}

}  // namespace corvane::cli::mcp
