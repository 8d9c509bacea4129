#pragma once
// The shared route: the one provider, model and port the command line's own background proxy
// is meant to serve, in "route.json" beside the PID file. Every change of it (`route set`,
// `route test`, the MCP route switch) holds "route.lock", tried once and never waited for.
// Readers take no lock: the file is only ever replaced by a rename.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/format/dates.hpp"

namespace corvane::cli {

struct RouteSelection {
    std::string provider;
    std::string model;
    std::uint16_t port = 0;
    dates::TimePoint updatedAt{};

    bool operator==(const RouteSelection&) const = default;
};

// Someone else holds route.lock, or it cannot be opened. Each holder words it its own way.
class RouteLockUnavailable : public std::runtime_error {
public:
    RouteLockUnavailable() : std::runtime_error("Another route switch is in progress.") {}
};

namespace RouteStateStore {

inline constexpr std::string_view fileName = "route.json";
inline constexpr std::string_view lockFileName = "route.lock";
// A route file is under a kilobyte; anything far larger is not ours.
inline constexpr std::size_t maxFileBytes = 64 * 1024;

// The folder of the PID file, derived from it at every call.
std::filesystem::path directory();
std::filesystem::path selectionPath();
std::filesystem::path lockPath();

// Compact JSON, "/" written "\/", the date with whole seconds and "Z".
std::string encode(const RouteSelection& selection);
// Strict: an object with text "provider" and "model", an integer "port" 0-65535 and an
// "updatedAt" of exactly "YYYY-MM-DDTHH:MM:SSZ"; anything else is no route.
std::optional<RouteSelection> decode(std::string_view text);
// The recorded route; none for a missing, unreadable or undecodable file. Never throws.
std::optional<RouteSelection> load();

// Creates the folder (0700) and replaces route.json (0600) atomically. The caller holds
// route.lock. Throws files::FileError (or json::WriteError) unchanged.
void save(const RouteSelection& selection);

// Opens (creating 0600) and locks the file at `path` without waiting; the descriptor is
// close-on-exec. Throws RouteLockUnavailable for every failure, a missing folder included.
int acquireExclusiveLock(const std::filesystem::path& path);
// flock(LOCK_UN), then close.
void releaseLock(int descriptor);

// route.lock held for a scope.
class Lock {
public:
    explicit Lock(const std::filesystem::path& path = lockPath()) : descriptor_(acquireExclusiveLock(path)) {}
    ~Lock() { release(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    int descriptor() const { return descriptor_; }
    // Gives the lock back now; later calls do nothing.
    void release() {
        if (descriptor_ >= 0) releaseLock(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_;
};

}  // namespace RouteStateStore
}  // namespace corvane::cli
