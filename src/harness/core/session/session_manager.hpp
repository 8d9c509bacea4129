#pragma once
// The live harness session: the lease a launch leaves behind, whether it is still live, and
// the queue of cockpit signals for its engine.
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/session/cockpit_signal.hpp"
#include "harness/core/session/session_lease.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace wayloft {

class WayloftSessionManager {
public:
    // Lease and signal files larger than this are not read.
    static constexpr std::size_t kMaximumLeaseBytes = 1 << 20;

    // `runner` must outlive the manager; it runs "/bin/ps" and nothing else.
    WayloftSessionManager(WayloftPaths paths, CommandRunning& runner);

    // The harness's own capability levels, printed by `wlft capabilities` and written into
    // every lease.
    static const std::map<std::string, int>& capabilities();

    // Leases whose process is gone and that changed last this long ago are cleared away at
    // the next launch, with their signal folders, and so are projections, copies set aside
    // and temporary files this old.
    static constexpr std::chrono::hours kStaleAfter{24};
    // A lease of another PID namespace (a container or sandbox sharing the home) cannot be
    // judged by its process; it goes only once it has not changed for this long.
    static constexpr std::chrono::hours kForeignStaleAfter{24 * 30};

    // Writes "lease-<session>-<pid>.json", points "current.json" and "current" at it and
    // prepares the session's signal folders, then clears stale sessions away (best effort).
    // Throws the file system's errors.
    WayloftSessionLease begin(const Uuid& sessionID, const std::filesystem::path& repository, WayloftSessionMode mode,
                              WayloftHarness harness, const std::optional<std::string>& harnessSessionID,
                              std::int32_t pid, Date now,
                              const std::optional<std::filesystem::path>& projection = std::nullopt);
    // Removes the lease files and signal folders of stale leases (older than kStaleAfter with
    // their process gone; of another PID namespace, older than kForeignStaleAfter), and the
    // leftovers of every launch kind and killed command older than kStaleAfter: projections no
    // remaining lease names, import and install stages, command scratch folders no running
    // call holds, temporary files; and engine stages whenever no engine install runs. Never
    // the lease "current.json" leads to, nor anything a live lease names. Never fails.
    void removeStale(Date now) const;
    // Never fails: no readable lease is an inactive status with no lease and zero counts.
    WayloftSessionStatus status() const;
    // The lease "current.json" leads to, whether or not its process still runs; nothing when
    // it is missing, unreadable or does not decode.
    std::optional<WayloftSessionLease> readLease() const;

    // Queues one signal for the live session; "No live Wayloft session is active" without one.
    WayloftCockpitSignal enqueue(WayloftCockpitSignalType type, Date now);
    // WLFT_SESSION_LEASE, WLFT_SIGNAL_PENDING_DIR, WLFT_SIGNAL_ACK_DIR and WLFT_HARNESS for a
    // launched harness. Reads nothing.
    Environment environment(const WayloftSessionLease& lease) const;

    std::filesystem::path leaseURL(const WayloftSessionLease& lease) const;
    // The C-locale start time `ps` reports for the process; nothing for a pid of 0 or below,
    // or when `ps` cannot run, fails or prints nothing.
    std::optional<std::string> processStartToken(std::int32_t pid) const;

    // The inode of /proc/self/ns/pid; nothing when it cannot be read.
    static std::optional<std::int64_t> currentPidNamespace();

private:
    // Gone, or its pid now belongs to another process. A pid `ps` cannot describe counts as
    // running, so a failing `ps` never clears a live session away. A lease of another PID
    // namespace is never taken for gone: its pid is not ours to look up.
    bool processGone(const WayloftSessionLease& lease) const;
    bool stale(const WayloftSessionLease& lease, Date now) const;
    std::filesystem::path signalDirectory(const Uuid& sessionID) const;
    void writeLease(const WayloftSessionLease& lease);
    void prepareSignalDirectories(const Uuid& sessionID);

    WayloftPaths paths_;
    CommandRunning& runner_;
};

// "pid-<pid>-<seconds since 1970>", the seconds in their shortest round-trip form and
// always with a fraction ("1738315800.0").
std::string fallbackStartToken(std::int32_t pid, Date now);

}  // namespace wayloft
