#include "harness/core/session/session_manager.hpp"

namespace wayloft {

const std::map<std::string, int>& WayloftSessionManager::capabilities() {
    static const std::map<std::string, int> levels{
        {"session_lease", 1},    {"cockpit_signals", 1}, {"behavior_pack", 1},   {"continuity", 2},
        {"harness_adapters", 1}, {"claude_code", 1},     {"instrumentation", 1}, {"distribution", 1},
    };
    return levels;
}

}  // namespace wayloft
