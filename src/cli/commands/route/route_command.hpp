/*
 * Declares the route group's registration entry point and the four subcommand registrars it calls,
 * each taking the parent app and the shared command context.
 */
#pragma once
#include "cli/command.hpp"

namespace corvane::cli {

// `corvane route status|set|ensure|test`: the shared CLI-owned route.
void registerRouteCommand(CLI::App& parent, CommandContext& context);

void registerRouteStatusCommand(CLI::App& parent, CommandContext& context);
void registerRouteSetCommand(CLI::App& parent, CommandContext& context);
void registerRouteEnsureCommand(CLI::App& parent, CommandContext& context);
void registerRouteTestCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
