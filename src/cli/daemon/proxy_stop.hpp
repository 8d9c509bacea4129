#pragma once
// How a command asks a running proxy process to stop, and how a proxy that is already stopping is
// told apart: from its first signal until it ends it goes by the name "corvane-drain" (its
// /proc/<pid>/comm, kept by the process itself, so it ends with it), and no command signals it
// again: a second signal would cut the answers it is finishing.
#include <chrono>
#include <string_view>

#include <sys/types.h>

#include "core/engine/proxy_server.hpp"

namespace corvane::ProxyStop {

inline constexpr std::string_view drainingName = "corvane-drain";

// A proxy told to stop has ended within this long: its drain, the end of what is left and its
// journal, with room to spare.
inline constexpr std::chrono::seconds endLimit = ProxyServer::drainLimit + std::chrono::seconds(15);

// Names this process as a draining proxy (its main thread's name).
void markDraining();
// Whether the process is a proxy of ours that drains.
bool isDraining(pid_t pid);

enum class Request {
    sent,
    alreadyDraining,  // nothing sent
    failed,           // errno says why
};
// SIGTERM to the proxy unless it drains already.
Request request(pid_t pid);

}  // namespace corvane::ProxyStop
