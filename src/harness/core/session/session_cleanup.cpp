// Clearing away what finished launches and killed commands leave: stale leases with their
// signal folders, the projections of every launch kind, copies set aside, command scratch
// folders, engine stages and temporary files.
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/platform.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/session/session_manager.hpp"
#include "harness/core/zaz/zaz_manager.hpp"

#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace wayloft {
namespace fs = std::filesystem;
namespace {

// How a leftover's owner is told to be gone; each goes only once it is also a day old.
enum class Owner {
    // Made and renamed away within one command, so a day-old one has no owner left.
    none,
    // A projection is its launch's for as long as the launch's lease stays.
    lease,
    // A command's scratch folder is held by the running call (ProcessRunner::scratchInUse).
    folderLock,
};

// What a command makes beside its result, under the harness root unless `temporary`, and
// removes itself unless it is killed. A folder part "*" stands for every folder there.
struct Leftover {
    std::string_view folder;
    std::string_view name;  // an fnmatch(3) pattern
    Owner owner = Owner::none;
    bool temporary = false;  // in the user's temporary folder instead
};

// The temporary names of a file replaced by rename: "<name>.<UUID>.tmp" (the plug-in's
// "<name>.<pid>.tmp" too), "<name>.tmp-<uuid>", and the distribution's ".<name>-<UUID>".
constexpr std::string_view kTemporaryNames[] = {"*.tmp", "*.tmp-*", ".*-????????-????-????-????-????????????"};
// Where files are replaced that way.
constexpr std::string_view kReplacedFolders[] = {
    "",           "config",      "config/opencode/commands", "sessions",           "sessions/*/pending",
    "sessions/*/acknowledged", "continuity/*", "orientations/*", "engines/opencode/*",
};
constexpr Leftover kSetAside[] = {
    {"projections", "pack-*", Owner::lease},
    {"projections", "claude-pack-*", Owner::lease},
    {"projections", "zaz-pack-*", Owner::lease},
    {"skills", ".import-*"},
    {"versions", ".stage-*"},
    {"", "Wayloft-Update-*", Owner::none, true},
    {"", "wayloft-command-*", Owner::folderLock, true},
    // The doctor's probe of older builds passed its credential to curl in such a file.
    {"", "wayloft-probe-*.headers", Owner::none, true},
};

std::vector<Leftover> leftovers() {
    std::vector<Leftover> all(std::begin(kSetAside), std::end(kSetAside));
    for (auto folder : kReplacedFolders)
        for (auto name : kTemporaryNames) all.push_back({folder, name});
    return all;
}

bool isFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders a pattern such as "sessions/*/pending" stands for; links are never followed.
std::vector<fs::path> folders(const fs::path& base, std::string_view pattern) {
    std::vector<fs::path> found{base};
    for (const auto& part : fs::path(pattern)) {
        std::vector<fs::path> next;
        for (const auto& folder : found) {
            if (part != "*") {
                next.push_back(folder / part);
                continue;
            }
            std::error_code error;
            for (fs::directory_iterator entries(folder, error); !error && entries != fs::directory_iterator();
                 entries.increment(error))
                next.push_back(entries->path());
        }
        found = std::move(next);
    }
    std::erase_if(found, [](const fs::path& folder) { return !isFolder(folder); });
    return found;
}

// Last changed before `cutoff`, and this user's: the temporary folder is shared.
bool oldAndOurs(const fs::path& path, Date cutoff) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;
    return Date(std::chrono::seconds(info.st_mtim.tv_sec)) < cutoff;
}

struct LeaseFile {
    fs::path path;
    WayloftSessionLease lease;
};

// Every lease file that decodes; one that does not is left alone, as nothing says whose it is.
std::vector<LeaseFile> leaseFiles(const fs::path& sessions, std::size_t limit) {
    std::vector<LeaseFile> found;
    std::error_code error;
    for (fs::directory_iterator entries(sessions, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (!name.starts_with("lease-") || entries->path().extension() != ".json") continue;
        try {
            if (auto lease = decodeSessionLease(files::readFile(entries->path(), limit)))
                found.push_back({entries->path(), std::move(*lease)});
        } catch (const files::FileReadError&) {
        }
    }
    return found;
}

}  // namespace

bool WayloftSessionManager::processGone(const WayloftSessionLease& lease) const {
    if (lease.pidNamespace && lease.pidNamespace != currentPidNamespace()) return false;
    // kill() with a pid of 0 or below would reach whole process groups.
    if (lease.pid <= 0) return true;
    if (::kill(lease.pid, 0) != 0 && errno == ESRCH) return true;
    // A lease written without a start token can only go by its pid.
    if (lease.processStartToken.starts_with("pid-")) return false;
    const auto token = processStartToken(lease.pid);
    return token && *token != lease.processStartToken;
}

bool WayloftSessionManager::stale(const WayloftSessionLease& lease, Date now) const {
    // Of another PID namespace only its age tells: an idle session there may run for long.
    if (lease.pidNamespace && lease.pidNamespace != currentPidNamespace())
        return lease.updatedAt < now - kForeignStaleAfter;
    return lease.updatedAt < now - kStaleAfter && processGone(lease);
}

void WayloftSessionManager::removeStale(Date now) const {
    const Date cutoff = now - kStaleAfter;
    std::error_code error;
    const fs::path current = fs::read_symlink(paths_.currentSessionLease(), error);

    std::vector<LeaseFile> gone;
    std::set<std::string> keptSessions;
    std::set<fs::path> keptProjections;
    bool unnamedLiveProjection = false;  // a live launch of a harness that did not record it
    for (auto& file : leaseFiles(paths_.sessions(), kMaximumLeaseBytes)) {
        const bool isCurrent = !current.empty() && standardizedPath(file.path) == standardizedPath(current);
        if (!isCurrent && stale(file.lease, now)) {
            gone.push_back(std::move(file));
            continue;
        }
        keptSessions.insert(file.lease.sessionID.lower());
        if (file.lease.projection) keptProjections.insert(standardizedPath(*file.lease.projection));
        else if (!processGone(file.lease)) unnamedLiveProjection = true;
    }

    for (const auto& file : gone) {
        std::error_code ignored;
        fs::remove(file.path, ignored);
        // Sessions carry on across launches; the folder goes with the last lease naming it.
        if (!keptSessions.contains(file.lease.sessionID.lower()))
            fs::remove_all(signalDirectory(file.lease.sessionID), ignored);
    }

    // The projection Zaz is pointed at stays while the link leads there.
    std::error_code unlinked;
    if (fs::path target = fs::read_symlink(WayloftZazManager::featureLink(paths_), unlinked); !unlinked)
        keptProjections.insert(standardizedPath(target).parent_path().parent_path());

    std::vector<fs::path> old;
    for (const auto& leftover : leftovers()) {
        if (leftover.owner == Owner::lease && unnamedLiveProjection) continue;
        const fs::path base = leftover.temporary ? platform::userTemporaryDirectory() : paths_.root();
        const std::string pattern(leftover.name);
        for (const auto& folder : folders(base, leftover.folder))
            for (fs::directory_iterator entries(folder, error); !error && entries != fs::directory_iterator();
                 entries.increment(error)) {
                const fs::path path = standardizedPath(entries->path());
                if (::fnmatch(pattern.c_str(), path.filename().c_str(), FNM_PERIOD) != 0) continue;
                if (leftover.owner == Owner::lease && keptProjections.contains(path)) continue;
                if (!oldAndOurs(path, cutoff)) continue;
                if (leftover.owner == Owner::folderLock && ProcessRunner::scratchInUse(path)) continue;
                old.push_back(path);
            }
        error.clear();
    }
    for (const auto& path : old) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // An engine stage is hundreds of megabytes; the install lock tells exactly whether its
    // install still runs, so it goes at once.
    EngineManager(paths_, runner_).removeAbandoned();
}

}  // namespace wayloft
