#pragma once
// The second half of a foreground start (`start`, `serve`): the process becomes the proxy
// and serves until SIGINT, SIGTERM or SIGHUP.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/support/proxy_configuration_builder.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::cli {

using ForegroundProxyPlan = ProxyLaunchPlan;

// Prints the command's one line once the proxy listens on `boundPort`.
using ForegroundAnnouncement = std::function<void(std::uint16_t boundPort)>;

// Never returns on success: on SIGINT, SIGTERM or SIGHUP the process names itself draining, gives
// up its port and PID file at once, lets the exchanges it accepted finish (at most 30 s; a second
// signal ends that at once, what it cuts journalled as cut) and ends with status 0. The PID file is written only when it names no other live proxy, and
// removed only while it still names this process. A failed bind throws E003 (and reports it to
// the `start --daemon` that launched this process, if one did); a configuration that cannot be
// made (the local credential's store failing) throws its own error and reports it as E012.
[[noreturn]] void runForegroundProxy(const ForegroundProxyPlan& plan, const ResolvedProviderCredential& credential,
                                     const std::shared_ptr<SecretsProvider>& secrets, CommandContext& context,
                                     const ForegroundAnnouncement& announce);

}  // namespace corvane::cli
