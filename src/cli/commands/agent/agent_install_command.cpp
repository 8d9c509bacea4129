/*
 * Implements `agent install`. It checks capability and the helper files, installs the managed
 * runtime, installs the launcher links, and registers with Xcode only when the evaluation allows
 * automatic registration. run gathers fresh capability, helper sources and standard services.
 * installAgent receives them as parameters rather than building them itself. The result is printed
 * as a JSON envelope or as a message; for manual registration, the message tells the user how to
 * add the agent in Xcode.
 */
#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <ostream>

#include "cli/commands/agent/agent_command.hpp"
#include "cli/support/command_failure.hpp"
#include "core/format/error_text.hpp"

namespace corvane::cli {
namespace {

constexpr const char* commandName = "agent install";
constexpr const char* retryHint = "Retry from the Corvane app or run 'corvane agent status --json' for details.";

// Wraps one install step so any std::exception becomes E056 with the retry hint. The step's return
// value passes through, which is why a step with no result returns 0.
template <typename Step>
auto failingWithE056(Step step) {
    try {
        return step();
    } catch (const std::exception& error) {
        throw CLIFailure("E056", errorText(error), retryHint);
    }
}

boost::json::object payloadJSON(const AgentInstallPayload& payload) {
    boost::json::object data;
    data["status"] = payload.status;
    data["registration"] = payload.registration;
    data["engine"] = payload.engine;
    data["engine_version"] = payload.engineVersion;
    data["executable_path"] = payload.executablePath;
    return data;
}

// The registration word picks the text. manual_required spells out the executable path the user
// must enter in Xcode's settings.
std::string successText(const AgentInstallPayload& payload) {
    if (payload.registration == "automatic") {
        return "Corvane Agent installed and registered. Reopen Xcode Intelligence settings if it does not appear "
               "immediately.";
    }
    return "Corvane Agent runtime installed. In Xcode Settings > Intelligence, add an agent named Corvane with "
           "executable " +
           payload.executablePath +
           ". Leave Interpreter, Arguments, and Environment empty. Reopen Xcode Intelligence settings afterward.";
}

void run(bool json, CommandContext& context) {
    const auto payload =
        installAgent(AgentCommandSupport::capability(), AgentCommandSupport::helperSources(), AgentServices::standard());
    if (json) {
        printEnvelope(AgentEnvelope::forCommand(commandName, payloadJSON(payload)), context);
        return;
    }
    context.out << successText(payload) + "\n" << std::flush;
}

}  // namespace

AgentInstallPayload installAgent(const AgentModesCapabilityPolicy::Evaluation& capability,
                                 const std::optional<AgentCommandSupport::HelperSources>& helpers,
                                 const AgentServices& services) {
    const auto& availability = capability.corvaneAgent;
    // Both precondition checks come before any step, so E054 or E055 leaves the disk untouched.
    if (!availability.showsCorvaneAgentControls()) {
        throw CLIFailure("E054", "Corvane Agent requires Xcode 27 or newer.",
                         "Continue using Claude Agent routing on this Mac.");
    }
    if (!helpers) {
        throw CLIFailure("E055", "The corvane-agent helper is missing beside the Corvane CLI.",
                         "Reinstall Corvane or build both CLI products before retrying.");
    }
    // Steps run in the order runtime, links, registration. A failure in a later step does not undo
    // the earlier ones.
    const auto manifest = failingWithE056([&] { return services.runtime.install(); });
    failingWithE056([&] {
        services.links.install(helpers->launcher, helpers->cli);
        return 0;
    });

    AgentInstallPayload payload;
    payload.engine = manifest.engine;
    payload.engineVersion = manifest.engineVersion;
    payload.executablePath = services.registration.executablePath;
    // Starts as manual_required and becomes automatic only after registerAgent returns. If
    // registerAgent throws, E056 propagates and no payload is returned.
    payload.registration = "manual_required";
    if (availability.allowsAutomaticRegistration()) {
        // The build of the Xcode the evaluation named, not a second detection.
        const auto build = availability.xcode ? availability.xcode->build : std::nullopt;
        failingWithE056([&] { return services.registration.registerAgent(build); });
        payload.registration = "automatic";
    }
    return payload;
}

void registerAgentInstallCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand(
        "install", "Install the managed Corvane Agent runtime and register it with Xcode when proven safe.");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Emit JSON output.");
    context.setAction(command, [&context, json] {
        runReporting(context, commandName, *json, [&] { run(*json, context); });
    });
}

}  // namespace corvane::cli
