#pragma once
// `setup xcode`: Xcode's Claude agent routed through the local proxy in one run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "cli/support/cli_proxy_runtime.hpp"

namespace corvane::cli {

void registerSetupCommand(CLI::App& parent, CommandContext& context);

struct SetupXcodeOptions {
    std::uint16_t port = 4000;
    std::optional<std::string> provider;
    std::optional<std::string> upstreamUrl;
    std::optional<std::string> key;
    bool keyStdin = false;
    std::optional<std::string> model;
    bool json = false;
};

// Starts the daemon when no proxy answers; throws on failure.
using DaemonLauncher =
    std::function<CLIProxyRuntime::DaemonLaunchResult(const CLIProxyRuntime::DaemonLaunchRequest& request)>;

// The whole run: prints the summary or the envelope, throws CLIFailure at the first failure.
void runSetupXcode(const SetupXcodeOptions& options, const DaemonLauncher& launch, CommandContext& context);

}  // namespace corvane::cli
