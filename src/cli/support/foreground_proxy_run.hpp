#pragma once
// The second half of a foreground start: the process becomes the proxy and serves until
// SIGINT or SIGTERM.
#include <memory>

#include "cli/command.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::cli {

struct StartOptions;

// Never returns on success: the process ends through SIGINT or SIGTERM with status 0.
[[noreturn]] void runForegroundProxy(const StartOptions& options, const ResolvedProviderCredential& credential,
                                     const std::shared_ptr<SecretsProvider>& secrets, CommandContext& context);

}  // namespace corvane::cli
