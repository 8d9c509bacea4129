/*
 * Decides from environment variables whether the server has consent for Xcode configuration writes
 * and for session log reads. It also builds the next action for installing or removing the Xcode
 * configuration. Each consent check reads its variable again through environmentConsents.
 * xcodeConfigAction turns the write consent into one of two shapes. With consent, it is a direct
 * tool call that already carries allow_xcode_config_write. Without it, it is a user step holding
 * the restart command that grants the consent.
 */
#include "cli/mcp/mcp_consent.hpp"

#include <cstdlib>
#include <map>
#include <string>

#include "core/format/text.hpp"

namespace corvane::cli::mcp {
namespace {

// The restart command sets the same variable that MCPXcodeConfigConsent::environmentVariable
// names, so the next write check in the restarted server passes.
constexpr const char* restartWithConsent = "CORVANE_MCP_ALLOW_XCODE_CONFIG=1 corvane serve --mcp";
constexpr const char* confirmationMessage =
    "Only run after the user explicitly confirms this persistent Xcode Agent routing change.";

// Surrounding whitespace and letter case are ignored, so " TRUE " and "Yes" both consent. An unset
// variable, "0" or "on" do not.
bool environmentConsents(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return false;
    const std::string value = text::lowercasedAscii(text::trimmed(raw));
    return value == "1" || value == "true" || value == "yes" || value == "allow";
}

// The Xcode configuration change ("install" or "remove") as a tool call when the server has
// the consent, else as the user's step of granting it.
NextAction xcodeConfigAction(const std::string& change, const std::string& changing,
                             std::map<std::string, NextActionValue> arguments) {
    NextAction action;
    // Both shapes are marked destructive, since either one leads to a persistent routing change.
    action.destructive = true;
    if (MCPXcodeConfigConsent::environmentAllowsWrites()) {
        action.id = change + "_xcode_config";
        action.kind = NextAction::Kind::mcpTool;
        action.tool = "xcode_config_" + change;
        action.arguments = std::move(arguments);
        action.message = confirmationMessage;
        return action;
    }
    // Without consent the id gets an authorize_ prefix, so an agent can tell the shapes apart. For
    // example, "install" gives "authorize_xcode_config_install" here and "install_xcode_config"
    // above.
    action.id = "authorize_xcode_config_" + change;
    action.kind = NextAction::Kind::user;
    action.command = restartWithConsent;
    action.message = "Ask the user to authorize Xcode Agent config writes before " + changing +
                     " routing config. They can either run `corvane config " + change +
                     "` themselves or restart MCP with CORVANE_MCP_ALLOW_XCODE_CONFIG=1, then approve a call with "
                     "allow_xcode_config_write: true.";
    return action;
}

}  // namespace

bool MCPXcodeConfigConsent::environmentAllowsWrites() { return environmentConsents(environmentVariable); }

bool MCPIOSessionLogConsent::environmentAllowsReads() { return environmentConsents(environmentVariable); }

NextAction MCPXcodeConfigConsent::installNextAction(std::uint16_t port) {
    return xcodeConfigAction("install", "installing",
                             {{"port", NextActionValue(static_cast<std::int64_t>(port))},
                              {"allow_xcode_config_write", true}});
}

NextAction MCPXcodeConfigConsent::removeNextAction() {
    return xcodeConfigAction("remove", "removing", {{"allow_xcode_config_write", true}});
}

}  // namespace corvane::cli::mcp
