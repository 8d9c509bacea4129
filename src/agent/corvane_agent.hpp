#pragma once
// corvane-agent: what Xcode starts as its coding agent. It checks the managed engine, makes sure
// the local proxy answers, takes the local client credential and replaces itself with the engine
// in its agent mode, or fails with one coded line on standard error. It never writes to standard
// output: after the hand-over the engine speaks its protocol there.
#include <exception>
#include <optional>
#include <string>

#include "core/agent_runtime/agent_adapter_launch_plan.hpp"
#include "core/agent_runtime/agent_launch_settings.hpp"

namespace corvane {

struct CorvaneAgent {
    // The whole road; ends in exec or fail.
    [[noreturn]] static void main();
    // Appends one launch event; a failure to record is ignored.
    static void record(const std::string& name, const AgentLaunchSettings& settings,
                       const std::optional<std::string>& detail = std::nullopt);
    // "E2-DAEMON" for the bootstrapper's errors, "E4-RUNTIME" for the launch plan's, else "E4-LAUNCH".
    static std::string errorCode(const std::exception& error);
    // What a user sees for the error: its description, credentials masked for a daemon failure.
    static std::string errorMessage(const std::string& code, const std::exception& error);
    // The "adapter_exec" detail: the plan's second argument, else "unknown adapter".
    static std::string adapterDetail(const AgentAdapterLaunchPlan& plan);
    // Records "launcher_failed", writes the line in one write, exits 1.
    [[noreturn]] static void fail(const std::string& code, const std::string& message,
                                  const AgentLaunchSettings& settings);
    // execve with the plan's arguments and its environment alone, sorted by name; when that
    // returns: E4-EXEC.
    [[noreturn]] static void exec(const AgentAdapterLaunchPlan& plan, const AgentLaunchSettings& settings);
};

}  // namespace corvane
