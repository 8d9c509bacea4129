#pragma once
// The live harness session: its lease and the capability map every lease carries.
#include <map>
#include <string>

namespace wayloft {

class WayloftSessionManager {
public:
    // The harness's own capability levels, printed by `wlft capabilities` and written into
    // every lease.
    static const std::map<std::string, int>& capabilities();
};

}  // namespace wayloft
