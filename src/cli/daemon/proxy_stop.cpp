/*
 * A proxy marks itself draining by renaming its main thread, and request() checks that name before
 * sending SIGTERM, so a draining proxy gets no second signal.
 */
#include "cli/daemon/proxy_stop.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include "cli/daemon/pid_file.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"

namespace corvane::ProxyStop {

void markDraining() {
    const std::string name(drainingName);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

bool isDraining(pid_t pid) {
    if (pid <= 1) return false;
    const auto name = files::readRegularFile("/proc/" + std::to_string(pid) + "/comm", 64);
    // The comm text ends in a newline that trimming removes, and the name must also belong to this
    // user's proxy.
    return name && text::trimmed(*name) == drainingName && PidFile::isCorvaneProxyProcess(pid);
}

Request request(pid_t pid) {
    if (isDraining(pid)) return Request::alreadyDraining;
    return ::kill(pid, SIGTERM) == 0 ? Request::sent : Request::failed;
}

}  // namespace corvane::ProxyStop
