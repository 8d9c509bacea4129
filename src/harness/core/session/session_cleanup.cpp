// Clearing away what finished launches leave: their leases, signal folders and projections.
#include "harness/core/file_reader.hpp"
#include "harness/core/session/session_manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

namespace wayloft {
namespace fs = std::filesystem;
namespace {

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
        } catch (const std::exception&) {
        }
    }
    return found;
}

bool olderThan(const fs::path& path, Date cutoff) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return Date(std::chrono::seconds(info.st_mtim.tv_sec)) < cutoff;
}

}  // namespace

bool WayloftSessionManager::processGone(const WayloftSessionLease& lease) const {
    // kill() with a pid of 0 or below would reach whole process groups.
    if (lease.pid <= 0) return true;
    if (::kill(lease.pid, 0) != 0 && errno == ESRCH) return true;
    // A lease written without a start token can only go by its pid.
    if (lease.processStartToken.starts_with("pid-")) return false;
    const auto token = processStartToken(lease.pid);
    return token && *token != lease.processStartToken;
}

void WayloftSessionManager::removeStale(Date now) const {
    const Date cutoff = now - kStaleAfter;
    std::error_code error;
    const fs::path current = fs::read_symlink(paths_.currentSessionLease(), error);

    std::vector<LeaseFile> stale;
    std::set<std::string> keptSessions, keptProjections;
    bool unnamedLiveProjection = false;  // a live launch of a harness that did not record it
    for (auto& file : leaseFiles(paths_.sessions(), kMaximumLeaseBytes)) {
        const bool isCurrent = !current.empty() && standardizedPath(file.path) == standardizedPath(current);
        if (!isCurrent && file.lease.updatedAt < cutoff && processGone(file.lease)) {
            stale.push_back(std::move(file));
            continue;
        }
        keptSessions.insert(file.lease.sessionID.lower());
        if (file.lease.projection) keptProjections.insert(*file.lease.projection);
        else if (file.lease.harness.value_or(WayloftHarness::opencode) == WayloftHarness::opencode &&
                 !processGone(file.lease))
            unnamedLiveProjection = true;
    }

    for (const auto& file : stale) {
        std::error_code ignored;
        fs::remove(file.path, ignored);
        // Sessions carry on across launches; the folder goes with the last lease naming it.
        if (!keptSessions.contains(file.lease.sessionID.lower()))
            fs::remove_all(signalDirectory(file.lease.sessionID), ignored);
    }

    if (unnamedLiveProjection) return;
    const fs::path projections = paths_.root() / "projections";
    std::vector<fs::path> old;
    for (fs::directory_iterator entries(projections, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        const fs::path path = standardizedPath(entries->path());
        if (!path.filename().string().starts_with("pack-") || keptProjections.contains(path.string())) continue;
        if (olderThan(path, cutoff)) old.push_back(path);
    }
    for (const auto& path : old) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace wayloft
