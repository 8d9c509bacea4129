/*
 * Builds the "tools/list" catalogue, a JSON array with one entry per tool, each carrying a name,
 * title, description, inputSchema and annotations. toolEntry turns a flat list of Argument records
 * into the schema's properties object and hands it, with the required names, to jsonSchemaObject.
 * It also maps a Hints value to the four annotation booleans. Each call of toolCatalogue rebuilds
 * the whole array: it first builds the description texts that several tools share, then appends
 * the entries in a fixed order.
 */
#include "cli/mcp/tool_catalogue.hpp"

#include <boost/json/object.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mcp/tool_result.hpp"
#include "core/config/corvane_defaults.hpp"

namespace corvane::cli::mcp {
namespace {

// One schema property. The description is an owned string because many descriptions are put
// together by concatenation inside toolCatalogue; name and type are literals.
struct Argument {
    std::string_view name;
    std::string_view type;
    std::string description;
};

// The field order (readOnly, destructive, idempotent, openWorld) is the order that brace lists
// such as {false, true, true, false} fill, so reordering the fields would silently change every
// tool's annotations.
struct Hints {
    bool readOnly;
    bool destructive;
    bool idempotent;
    bool openWorld;
};

// Shared by the tools that only inspect local state: read-only, not destructive, idempotent and
// not open-world.
constexpr Hints readOnlyLocal{true, false, true, false};

// Used only as the example in the "url" argument descriptions.
const std::string exampleBaseURL = "http://localhost:11434/v1";
constexpr std::string_view modelListDescription =
    "Upstream model(s) to route requests to, comma-separated (e.g. 'gpt-4o,claude-3-opus'). First model is "
    "preferred for Anthropic translation.";
constexpr std::string_view consentFlagDescription =
    "Must be true after the user explicitly consents to this persistent Xcode routing change";

// Each argument becomes properties[name] = {type, description}. A repeated name would overwrite
// the earlier one, because operator[] assigns. The required names are passed through without being
// checked against the arguments.
boost::json::object toolEntry(std::string_view name, std::string_view title, std::string_view description,
                              std::initializer_list<Argument> arguments, std::vector<std::string> required,
                              Hints hints) {
    boost::json::object properties;
    for (const auto& argument : arguments) {
        boost::json::object schema;
        schema["type"] = argument.type;
        schema["description"] = argument.description;
        properties[argument.name] = std::move(schema);
    }
    // All four hint keys are written for every tool, including the false ones.
    boost::json::object annotations;
    annotations["readOnlyHint"] = hints.readOnly;
    annotations["destructiveHint"] = hints.destructive;
    annotations["idempotentHint"] = hints.idempotent;
    annotations["openWorldHint"] = hints.openWorld;

    boost::json::object entry;
    entry["name"] = name;
    entry["title"] = title;
    entry["description"] = description;
    entry["inputSchema"] = jsonSchemaObject(std::move(properties), required);
    entry["annotations"] = std::move(annotations);
    return entry;
}

}  // namespace

boost::json::array toolCatalogue() {
    // Computed once per catalogue build and reused in the provider descriptions of proxy_start,
    // proxy_restart and list_upstream_models.
    const std::string providers = CorvaneDefaults::providerOptionsDescription();
    const std::string urlDescription = "Upstream API base URL override (e.g. " + exampleBaseURL + ")";
    const std::string promptCaching = "Prompt caching mode: auto, observe-only, or off.";
    // Names both conditions the history tool checks before it returns logs: an environment
    // variable on the server and a per-call consent flag.
    const std::string includeLogs =
        std::string("When session_id is provided, also include decrypted input/output log records if input & output "
                    "logging is enabled (default: false). Requires ") +
        "CORVANE_MCP_ALLOW_IO_LOGS" + "=1 on the MCP server and allow_io_log_read: true on this call.";

    boost::json::array tools;
    // No argument is required, so every one falls back to a default or to stored configuration.
    // Starting a proxy is neither read-only nor idempotent, and it reaches an upstream, hence
    // open-world.
    tools.push_back(toolEntry(
        "proxy_start", "Start Proxy",
        "Start the Corvane local AI proxy server on a specified port with an upstream provider and model.",
        {{"port", "integer", "Port to listen on (default 4000, range 1024-65535)"},
         {"provider", "string", "Upstream provider: " + providers + ". Omit to select from configured provider keys."},
         {"model", "string",
          std::string(modelListDescription) + " If omitted, provider fallback models are used when available."},
         {"key", "string", "Upstream API key (optional, falls back to secrets store)"},
         {"url", "string", urlDescription},
         {"prompt_caching", "string", promptCaching}},
        {}, {false, false, false, true}));
    // Takes no arguments. It is marked destructive and idempotent: stopping twice leaves the same
    // state.
    tools.push_back(toolEntry("proxy_stop", "Stop Proxy", "Stop the running Corvane proxy server.", {}, {},
                              {false, true, true, false}));
    // Same arguments as proxy_start, with no port default stated and different fallback wording
    // for provider.
    tools.push_back(toolEntry(
        "proxy_restart", "Restart Proxy", "Restart the Corvane proxy server with the same or new configuration.",
        {{"port", "integer", "Port to listen on (range 1024-65535)"},
         {"provider", "string",
          "Upstream provider: " + providers +
              ". Omit to keep the current provider or select from configured provider keys."},
         {"model", "string", std::string(modelListDescription)},
         {"key", "string", "Upstream API key"},
         {"url", "string", urlDescription},
         {"prompt_caching", "string", promptCaching}},
        {}, {false, false, false, true}));
    // The only proxy tool with required arguments, provider and model. The port is optional.
    tools.push_back(toolEntry("proxy_route_set", "Set Active Route",
                              "Transactionally select a Corvane provider/model route for an active Wayloft session. "
                              "The downstream model remains corvane-active.",
                              {{"port", "integer", "Port to listen on (default 4000)"},
                               {"provider", "string", "Required upstream provider ID"},
                               {"model", "string", "Required upstream model ID"}},
                              {"provider", "model"}, {false, false, true, true}));
    tools.push_back(toolEntry("proxy_status", "Check Proxy Status",
                              "Check whether the Corvane proxy server is running, and on which port/provider/model.",
                              {{"port", "integer", "Port to inspect (default 4000)"}}, {}, readOnlyLocal));
    // Read-only like proxy_status, but it also takes provider and model, used to plan for them.
    tools.push_back(toolEntry("preflight", "Preflight",
                              "Inspect Corvane agent readiness and return blockers plus next_actions. Recommended "
                              "first call.",
                              {{"port", "integer", "Port to inspect (default 4000)"},
                               {"provider", "string", "Upstream provider to plan for"},
                               {"model", "string", "Preferred upstream model"}},
                              {}, readOnlyLocal));
    tools.push_back(toolEntry("auth_status", "Auth Status",
                              "Report whether API keys are stored for one provider or all providers without reading "
                              "secret values.",
                              {{"provider", "string", "Provider to inspect. Omit for all providers."}}, {},
                              readOnlyLocal));
    // All three arguments are required, so a call without the allow_secret_write consent flag
    // fails schema validation on the client side.
    tools.push_back(toolEntry("auth_set", "Store API Key",
                              "Store a provider API key. Requires allow_secret_write: true because this writes to the "
                              "user's secrets store.",
                              {{"provider", "string", "Cloud provider to store auth for"},
                               {"key", "string", "API key value to store"},
                               {"allow_secret_write", "boolean",
                                "Must be true to store the key in the user's secrets store"}},
                              {"provider", "key", "allow_secret_write"}, {false, false, true, false}));
    tools.push_back(toolEntry("verify_routing", "Verify Routing",
                              "Run local-only routing checks against /v1/models and Xcode config state. Does not send "
                              "an upstream completion request.",
                              {{"port", "integer", "Port to verify (default 4000)"}}, {}, readOnlyLocal));
    // Requires only the consent flag; the port defaults. Marked idempotent but not destructive,
    // while the matching removal below is destructive.
    tools.push_back(toolEntry(
        "xcode_config_install", "Install Xcode Config",
        "Write Xcode Agent Mode configuration so Xcode routes requests through Corvane. Disabled unless MCP was "
        "launched with CORVANE_MCP_ALLOW_XCODE_CONFIG=1 and this call includes allow_xcode_config_write: true after "
        "explicit user confirmation.",
        {{"port", "integer", "Corvane port to point Xcode at (default 4000, range 1024-65535)"},
         {"allow_xcode_config_write", "boolean", std::string(consentFlagDescription)}},
        {"allow_xcode_config_write"}, {false, false, true, false}));
    // Takes the consent flag as its only argument.
    tools.push_back(toolEntry(
        "xcode_config_remove", "Remove Xcode Config",
        "Remove Xcode Agent Mode configuration, restoring Xcode to use Anthropic's servers directly. Disabled unless "
        "MCP was launched with CORVANE_MCP_ALLOW_XCODE_CONFIG=1 and this call includes allow_xcode_config_write: true "
        "after explicit user confirmation.",
        {{"allow_xcode_config_write", "boolean", std::string(consentFlagDescription)}}, {"allow_xcode_config_write"},
        {false, true, true, false}));
    // Read-only yet open-world, since it fetches from a remote provider endpoint.
    tools.push_back(toolEntry(
        "list_upstream_models", "List Upstream Models",
        "Fetch available models from an upstream provider's /v1/models endpoint.",
        {{"provider", "string", "Upstream provider (default: current proxy provider). Options: " + providers},
         {"key", "string", "API key (optional, falls back to secrets store)"},
         {"url", "string", "Approved provider base URL override; arbitrary origins are rejected"},
         {"filter", "string", "Filter: exacto, verified, tool-calling, or chat"},
         {"metadata", "boolean", "Return model metadata objects instead of just IDs"}},
        {}, {true, false, true, true}));
    // Takes no arguments; the scope it reports is described in its own output.
    tools.push_back(toolEntry(
        "get_session_stats", "Get Session Statistics",
        "Get request count, token usage, model distribution, and average latency. When the harness exports a client "
        "session, this reports that session's usage aggregated from the durable session report; otherwise it reports "
        "only a proxy running inside this MCP process. The payload names its own scope.",
        {}, {}, readOnlyLocal));
    // All three arguments are optional; omitting session_id switches the tool from detail to
    // listing.
    tools.push_back(toolEntry(
        "get_session_history", "Get Session History",
        "List recorded proxy sessions, or show one session's request history and (optionally) its decrypted "
        "input/output logs. Omit session_id to list all recorded sessions.",
        {{"session_id", "string", "Session ID to show details for. Omit to list all recorded sessions."},
         {"include_logs", "boolean", includeLogs},
         {"allow_io_log_read", "boolean",
          "Must be true after the user explicitly consents to exposing decrypted prompts and outputs for this "
          "session."}},
        {}, readOnlyLocal));
    // The range 1-1000 and the default of 75 appear only in this text; the schema itself carries
    // no bounds.
    tools.push_back(toolEntry(
        "proxy_logs", "Read Proxy Logs",
        "Read recent lines from the GUI built-in proxy log with secrets redacted. This file is shared and never "
        "scoped to a session, so it may contain stale or unrelated entries; do not infer the active route or model "
        "from it. Use get_session_stats for attributed usage.",
        {{"lines", "integer", "Number of lines to return (default 75, range 1-1000)"}}, {}, readOnlyLocal));
    // The array keeps the order of the push_back calls above.
    return tools;
}

}  // namespace corvane::cli::mcp
