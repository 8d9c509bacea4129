#pragma once
// `corvane auth status`: which providers have a stored key, and a live test of one.
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "core/contract/provider_auth_payload.hpp"

namespace corvane::cli {

// The table of `auth status` without --json: header, rule and one row per provider.
std::string authStatusTable(const std::vector<ProviderAuthPayload>& rows);

void registerAuthStatusCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
