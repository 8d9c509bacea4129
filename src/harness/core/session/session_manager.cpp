#include "harness/core/session/session_manager.hpp"

#include "harness/core/private_files.hpp"

namespace wayloft {

WayloftSessionManager::WayloftSessionManager(WayloftPaths paths, CommandRunning& runner)
    : paths_(std::move(paths)), runner_(runner) {}

const std::map<std::string, int>& WayloftSessionManager::capabilities() {
    static const std::map<std::string, int> levels{
        {"session_lease", 1},    {"cockpit_signals", 1}, {"behavior_pack", 1},   {"continuity", 2},
        {"harness_adapters", 1}, {"claude_code", 1},     {"instrumentation", 1}, {"distribution", 1},
    };
    return levels;
}

std::optional<WayloftSessionLease> WayloftSessionManager::readLease() const {
    try {
        return decodeSessionLease(files::readWhole(paths_.currentSessionLease()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace wayloft
