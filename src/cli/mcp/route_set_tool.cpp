// "proxy_route_set": the restart of "proxy_restart" under route.lock, recorded as the shared
// route once the new proxy has bound its port. route.lock is tried once, before the gate.
#include <exception>
#include <memory>
#include <string>

#include "cli/mcp/lifecycle_tool_support.hpp"
#include "cli/mcp/lifecycle_tools.hpp"
#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/mcp_consent.hpp"
#include "cli/support/route_state_store.hpp"
#include "core/config/active_model_alias.hpp"
#include "core/format/dates.hpp"
#include "core/format/error_text.hpp"
#include "core/platform/files.hpp"

namespace corvane::cli::mcp {

// Validates the arguments, prepares the proxy configuration, then takes route.lock without
// waiting. It restarts through restartProxy, whose success callback saves the route for the bound
// port and whose failure callback reports the restart error. Either callback releases the lock
// before its result is returned.
ToolOutcome proxyRouteSetTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    const auto port = portArgument(call.arguments, "port", call.defaults.port, tool, true);
    if (port.error) return *port.error;
    const auto provider = MCPArgumentValidator::optionalProvider(argumentValue(call.arguments, "provider"), tool);
    const auto modelArgument = stringArgument(call.arguments, "model", std::nullopt, tool);
    if (modelArgument.error) return *modelArgument.error;
    // The model is checked before the provider result, so a call missing both reports the missing
    // model first.
    if (!modelArgument.value) return toolError(tool, "E049", "model is required");
    if (!provider.succeeded()) {
        return toolError(tool, provider.failure().code, provider.failure().message,
                         MCPArgumentValidator::validProvidersText());
    }
    // optionalProvider succeeds with no value when the argument is absent; that case is refused
    // here with the same E049 code as a missing model.
    if (!provider.value()) return toolError(tool, "E049", "provider is required", MCPArgumentValidator::validProvidersText());
    const std::string model = *modelArgument.value;

    // "key", "url" and "prompt_caching" are not read: the session defaults always apply.
    const LifecycleArguments given{.port = port.value,
                                   .provider = provider.value(),
                                   .key = call.defaults.key,
                                   .url = call.defaults.upstreamURL,
                                   .model = model,
                                   .promptCaching = call.defaults.promptCaching};
    auto preparation = prepareProxy(
        preparationRequest(call, given, std::string(provider.value()->rawValue()), false), call.proxyState);
    // prepareProxy yields either a ready ToolResult, which is an error returned as-is, or a
    // PreparedProxy.
    if (auto* error = std::get_if<ToolResult>(&preparation)) return std::move(*error);
    const auto& prepared = std::get<PreparedProxy>(preparation);
    const std::string providerID(prepared.credential.provider.rawValue());

    const auto directory = RouteStateStore::directory();
    // Runs only after the new proxy has bound, with the port it actually bound. It captures copies
    // because it runs later, inside restartProxy.
    const auto recorded = [tool, providerID, model, directory, credential = prepared.credential](std::uint16_t boundPort) {
        try {
            // A failed save does not undo the restart: the answer is E058 while the proxy keeps
            // serving the new route.
            RouteStateStore::save({providerID, model, boundPort, dates::now()});
        } catch (const std::exception& error) {
            // The new route serves on; only its record is missing.
            return toolError(tool, "E058",
                             "Proxy restarted on " + providerID + " [" + model +
                                 "], but the route could not be recorded: " + errorText(error) + ".",
                             "Check that " + directory.string() +
                                 " is writable; otherwise `route ensure` may revert to the previous route.");
        }
        const ProxyLifecyclePayload payload{"restarted", boundPort, providerID, model};
        std::string text = "Route set to " + std::string(credential.provider.title()) + " [" + model +
                           "] on port " + std::to_string(boundPort) + selectionNote(credential) +
                           ". The downstream model remains " + std::string(ActiveModelAlias::id) + ".";
        // The next action offered is installing Xcode's agent configuration for the bound port.
        return toolSuccess(tool, toJson(payload), std::move(text), {MCPXcodeConfigConsent::installNextAction(boundPort)});
    };

    // Shared so that both callbacks and this frame hold the same lock object.
    std::shared_ptr<RouteStateStore::Lock> lock;
    try {
        // The directory must exist before the lock file can be created in it. Any failure here
        // other than RouteLockUnavailable is answered as a restart failure on the requested port.
        files::createPrivateDirectories(directory);
        // Never waited for; held across the gate wait, the restart and the save.
        lock = std::make_shared<RouteStateStore::Lock>(directory / RouteStateStore::lockFileName);
    } catch (const RouteLockUnavailable&) {
        // The lock is already held elsewhere; the call answers E059 at once instead of queueing
        // behind the other switch.
        return toolError(tool, "E059", "Another route switch is in progress.",
                         std::string("Retry once the in-flight route change completes."));
    } catch (const std::exception& error) {
        return restartFailure(tool, port.value, error);
    }
    // Given back as soon as the answer is settled, inside the gate.
    const auto released = [lock](ToolResult result) {
        // Released explicitly, so the lock does not wait for the last copy of the shared pointer
        // to go.
        lock->release();
        return result;
    };
    return restartProxy(
        call, prepared.configuration, [recorded, released](std::uint16_t boundPort) { return released(recorded(boundPort)); },
        [tool, released, requested = port.value](const std::exception& error) {
            return released(restartFailure(tool, requested, error));
        });
}

}  // namespace corvane::cli::mcp
