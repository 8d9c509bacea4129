// "proxy_start", "proxy_stop", "proxy_restart" and "proxy_status". Arguments and the
// preparation are settled outside the lifecycle gate, where every other call runs; only the
// start, the stop, the whole restart and the status probe hold it.
#include "cli/mcp/lifecycle_tools.hpp"

#include <boost/json/object.hpp>

#include <exception>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/lifecycle_tool_support.hpp"
#include "cli/mcp/mcp_consent.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/contract/status_payload.hpp"
#include "core/engine/proxy_engine_error.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli::mcp {
namespace {

// Seconds passed to LocalProxyProbe::probe as its timeout on each status call.
constexpr double statusProbeTimeoutSeconds = 1.5;

// True only when the exception is a ProxyEngineError of the given kind; any other exception type
// gives false.
bool isEngineError(const std::exception& error, ProxyEngineError::Kind kind) {
    const auto* engine = dynamic_cast<const ProxyEngineError*>(&error);
    return engine && engine->kind() == kind;
}

// E002 answer naming the port, provider and model the state reports. A missing port shows as 0 and
// a missing provider as "unknown", and its next action points at proxy_restart.
ToolResult alreadyRunningResult(std::string_view tool, const ProxyState& state) {
    std::string message = "Corvane is already running on port " + std::to_string(state.currentPort().value_or(0)) +
                          " -> " + state.currentProvider().value_or("unknown");
    if (const auto model = state.currentModel()) message += " [" + *model + "]";
    NextAction restart;
    restart.id = "restart_proxy";
    restart.kind = NextAction::Kind::mcpTool;
    restart.tool = "proxy_restart";
    return toolError(tool, "E002", message + ".",
                     std::string("Call proxy_restart with new parameters to change configuration."), {restart});
}

// Success result for a stop; it carries a consent-gated removal action only while Xcode's config
// is installed.
ToolResult stoppedResult(std::string_view tool) {
    boost::json::object data;
    data["status"] = "stopped";
    // Only read: removing Xcode's routing is the user's decision.
    if (XcodeConfigManager::status().installed()) {
        return toolSuccess(tool, std::move(data),
                           "Corvane stopped. Xcode config is still installed \u2014 remove it only after the user "
                           "explicitly confirms they want direct Anthropic routing restored.",
                           {MCPXcodeConfigConsent::removeNextAction()});
    }
    return toolSuccess(tool, std::move(data), "Corvane stopped. Xcode config is not installed.");
}

}  // namespace

// Leaves out "model" when the payload has none, rather than writing null.
boost::json::value toJson(const ProxyLifecyclePayload& payload) {
    boost::json::object object;
    object["status"] = payload.status;
    object["port"] = payload.port;
    object["provider"] = payload.provider;
    if (payload.model) object["model"] = *payload.model;
    return object;
}

// The whole stop-then-start runs in one gated body, so no other gated lifecycle call can see the
// proxy stopped between the two steps. The captures are moved into the body, and only the proxy
// state is held by reference.
ToolOutcome restartProxy(const ToolCallContext& call, ProxyConfiguration configuration,
                         std::function<ToolResult(std::uint16_t boundPort)> started,
                         std::function<ToolResult(const std::exception&)> failed) {
    return insideGate(call, [&state = call.proxyState, configuration = std::move(configuration),
                             started = std::move(started), failed = std::move(failed)]() -> ToolOutcome {
        // Back on the port it had bound, not a fresh one for port 0: clients, route.json and
        // Xcode know that port.
        auto previous = state.currentConfiguration();
        // Example: a previous configuration asking for port 0 that bound 8123 is kept with port
        // 8123, so a rollback comes back on 8123.
        if (previous) previous->port = state.currentPort().value_or(previous->port);
        try {
            state.stop();
        } catch (const std::exception&) {
            // Nothing ran, or the stop failed and the start below says so.
        }
        std::uint16_t boundPort = 0;
        try {
            boundPort = state.start(configuration);
        } catch (const std::exception& error) {
            // Rollback happens only when a configuration was running before; without one, the
            // failure is answered with no proxy started.
            if (previous) {
                try {
                    state.start(*previous);
                } catch (const std::exception&) {
                    // No proxy then; the answer names the new configuration's failure.
                }
            }
            // failed receives the new configuration's error, never the rollback's.
            return failed(error);
        }
        // started runs inside the gate, so its result is built while no other lifecycle call can
        // change the state.
        return started(boundPort);
    });
}

// Arguments and preparation are checked before the gate, so invalid calls are answered without
// waiting on a running lifecycle operation.
ToolOutcome proxyStartTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    auto arguments = readLifecycleArguments(call);
    if (auto* error = std::get_if<ToolResult>(&arguments)) return std::move(*error);
    const auto& given = std::get<LifecycleArguments>(arguments);

    // An explicit provider wins; otherwise the call's default provider is used, which may be
    // absent.
    auto rawProvider = given.provider ? std::optional<std::string>(given.provider->rawValue()) : call.defaults.provider;
    // true: the start resets the usage counters, unlike the restart.
    auto preparation = prepareProxy(preparationRequest(call, given, std::move(rawProvider), true), call.proxyState);
    if (auto* error = std::get_if<ToolResult>(&preparation)) return std::move(*error);
    auto prepared = std::get<PreparedProxy>(std::move(preparation));

    // The body captures given by copy and prepared by move, leaving only the proxy state
    // referenced.
    return insideGate(call, [tool, &state = call.proxyState, given, prepared = std::move(prepared)]() -> ToolOutcome {
        std::uint16_t boundPort = 0;
        try {
            boundPort = state.start(prepared.configuration);
        } catch (const std::exception& error) {
            // A start while a proxy already runs is answered with E002 and a restart hint, not as
            // a bind failure.
            if (isEngineError(error, ProxyEngineError::Kind::alreadyRunning)) return alreadyRunningResult(tool, state);
            // Other failures are E003, with the bind-failure suggestion for the port the call
            // asked for.
            return toolError(tool, "E003", std::string("Failed to start: ") + errorText(error) + ".",
                             CLIProxyRuntime::bindFailureSuggestion(given.port, error));
        }
        const auto port = std::to_string(boundPort);
        std::string text = "Corvane started on port " + port + " -> " +
                           std::string(prepared.credential.provider.title()) + modelsPart(given.model, prepared.models) +
                           selectionNote(prepared.credential) +
                           ".\nXcode is NOT yet configured. Call xcode_config_install (port: " + port +
                           ") to route Xcode through Corvane.";
        // The payload carries the provider's raw id, while the text uses its title.
        const ProxyLifecyclePayload payload{"started", boundPort, std::string(prepared.credential.provider.rawValue()),
                                            given.model};
        // The next action offers xcode_config_install for the port actually bound.
        return toolSuccess(tool, toJson(payload), std::move(text), {MCPXcodeConfigConsent::installNextAction(boundPort)});
    });
}

ToolOutcome proxyStopTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    return insideGate(call, [tool, &state = call.proxyState]() -> ToolOutcome {
        try {
            state.stop();
        } catch (const std::exception& error) {
            // Stopping with nothing running is E010; every other stop failure is E011 with the
            // error's text.
            if (isEngineError(error, ProxyEngineError::Kind::notRunning)) {
                return toolError(tool, "E010", "Corvane is not running. Nothing to stop.");
            }
            return toolError(tool, "E011", std::string("Failed to stop: ") + errorText(error));
        }
        // Unlike the other tools, the success is handed to ToolOutcome::then as a callable instead
        // of being returned directly.
        return ToolOutcome::then([tool] { return stoppedResult(tool); });
    });
}

ToolOutcome proxyRestartTool(const ToolCallContext& call) {
    if (call.tool == "proxy_route_set") return proxyRouteSetTool(call);
    const auto tool = call.tool;
    auto arguments = readLifecycleArguments(call);
    if (auto* error = std::get_if<ToolResult>(&arguments)) return std::move(*error);
    const auto& given = std::get<LifecycleArguments>(arguments);

    // The running model is not carried over: without "model" the models are resolved afresh.
    std::optional<std::string> rawProvider;
    // Provider order: the explicit argument, then the call's default, then the provider the
    // running proxy reports; if all are absent it stays empty for prepareProxy.
    if (given.provider) {
        rawProvider = std::string(given.provider->rawValue());
    } else {
        rawProvider = call.defaults.provider ? call.defaults.provider : call.proxyState.currentProvider();
    }
    // false: a restart keeps the usage counters.
    auto preparation = prepareProxy(preparationRequest(call, given, std::move(rawProvider), false), call.proxyState);
    if (auto* error = std::get_if<ToolResult>(&preparation)) return std::move(*error);
    const auto& prepared = std::get<PreparedProxy>(preparation);

    // prepared is a reference into preparation, so started copies the credential, the model and
    // the models text it needs before restartProxy runs it inside the gate.
    const auto started = [tool, model = given.model, credential = prepared.credential,
                          models = modelsPart(given.model, prepared.models)](std::uint16_t boundPort) {
        const auto port = std::to_string(boundPort);
        std::string text = "Corvane restarted on port " + port + " -> " + std::string(credential.provider.title()) +
                           models + selectionNote(credential) + ".\nCall xcode_config_install (port: " + port +
                           ") to update Xcode routing.";
        const ProxyLifecyclePayload payload{"restarted", boundPort, std::string(credential.provider.rawValue()), model};
        return toolSuccess(tool, toJson(payload), std::move(text), {MCPXcodeConfigConsent::installNextAction(boundPort)});
    };
    // The failure hint uses the requested port, not the one the old proxy had bound.
    return restartProxy(call, prepared.configuration, started,
                        [tool, port = given.port](const std::exception& error) { return restartFailure(tool, port, error); });
}

ToolOutcome proxyStatusTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    // Only the port is read, and it is probed only when no proxy is managed here.
    const auto port = portArgument(call.arguments, "port", call.defaults.port, tool, true);
    if (port.error) return *port.error;

    return insideGate(call, [tool, &state = call.proxyState, requested = port.value]() -> ToolOutcome {
        StatusPayload payload;
        const auto running = state.currentPort();
        // The managed proxy's bound port wins over the requested one.
        const std::uint16_t probePort = running.value_or(requested);
        const auto probe = LocalProxyProbe::probe(probePort, statusProbeTimeoutSeconds);
        payload.process.managed = running.has_value();
        // Managed and reachable is running, and managed but unreachable is running_unhealthy.
        // Unmanaged but reachable is running_unmanaged with an external owner, and nothing
        // reachable is stopped.
        if (running) {
            payload.effectiveStatus = probe.reachable ? "running" : "running_unhealthy";
            payload.process.owner = "mcp";
        } else {
            payload.effectiveStatus = probe.reachable ? "running_unmanaged" : "stopped";
            payload.process.owner = probe.reachable ? "external_or_gui" : "none";
        }
        // running is true for every status except stopped, including running_unhealthy.
        payload.running = payload.effectiveStatus != "stopped";
        payload.http = {probe.reachable, probePort, probe.modelCount, probe.errorMessage};
        std::string text = "Corvane status: " + payload.effectiveStatus + ".";
        return toolSuccess(tool, toJson(payload), std::move(text));
    });
}

}  // namespace corvane::cli::mcp
