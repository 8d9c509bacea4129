#pragma once
// The live harness session: its lease and the capability map every lease carries.
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/session/session_lease.hpp"

#include <map>
#include <optional>
#include <string>

namespace wayloft {

class WayloftSessionManager {
public:
    // `runner` must outlive the manager.
    WayloftSessionManager(WayloftPaths paths, CommandRunning& runner);

    // The harness's own capability levels, printed by `wlft capabilities` and written into
    // every lease.
    static const std::map<std::string, int>& capabilities();

    // The lease "current.json" leads to, whether or not its process still runs; nothing when
    // it is missing, unreadable or does not decode.
    std::optional<WayloftSessionLease> readLease() const;

private:
    WayloftPaths paths_;
    CommandRunning& runner_;
};

}  // namespace wayloft
