/*
 * Keeps the lease of the live launch and its cockpit signal queue on disk under the sessions
 * folder. begin writes the lease file, repoints the "current.json" link and the "current" file at
 * it, and creates the session's pending and acknowledged folders; readLease and status later
 * follow that link back. Liveness is decided by comparing the start time `ps` reports for the
 * lease's pid with the token stored at launch, so a pid reused by another process reads as ended.
 * enqueue accepts a signal only while status finds the session active, and environment hands the
 * same paths to the launched harness.
 */
#include "harness/core/session/session_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/wayloft.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

namespace wayloft {
namespace fs = std::filesystem;
namespace {

// Strips ASCII blanks from both ends, such as the newline `ps` ends its output with. Text of
// blanks only gives an empty string.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Entries named "*.json": the plug-in's "<file>.<pid>.tmp" and our own temporary names never
// count. A folder that is missing or unreadable counts nothing.
std::int64_t fileCount(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    std::int64_t count = 0;
    // The error-code form of the iterator is used, so a missing folder or a failing step ends the
    // count instead of throwing.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error))
        if (entries->path().extension() == ".json") ++count;
    return count;
}

void setMode(const fs::path& path, mode_t mode) {
    // Unlike the best-effort chmod calls elsewhere in this file, a failure here throws, carrying
    // errno.
    if (::chmod(path.c_str(), mode) != 0) throw WayloftError::fileFailure("set the permissions of", path.string(), errno);
}

// The link is made under a name of its own and renamed over "current.json", so a launch at
// the same instant replaces it as well instead of finding it in the way.
void replaceLink(const fs::path& link, const fs::path& target) {
    fs::path temporary = link;
    temporary += "." + Uuid::random().lower() + ".tmp";
    int error = 0;
    // rename replaces an existing link in one step, so readers find either the old target or the
    // new one. On either failure, errno is saved before unlink can overwrite it, and the temporary
    // link is removed.
    if (::symlink(target.c_str(), temporary.c_str()) != 0) error = errno;
    else if (::rename(temporary.c_str(), link.c_str()) != 0) error = errno;
    if (error == 0) return;
    ::unlink(temporary.c_str());
    throw WayloftError::fileFailure("update the current session link", link.string(), error);
}

}  // namespace

std::string fallbackStartToken(std::int32_t pid, Date now) {
    // Whole seconds and the fraction apart, so a fraction such as .25 stays exact.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const double seconds = static_cast<double>(nanoseconds / 1000000000) +
                           static_cast<double>(nanoseconds % 1000000000) / 1e9;
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    // Shortest round-trip text may come out whole or in exponent form. ".0" is added only when the
    // text has neither a dot nor an e.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return "pid-" + std::to_string(pid) + "-" + text;
}

WayloftSessionManager::WayloftSessionManager(WayloftPaths paths, CommandRunning& runner)
    : paths_(std::move(paths)), runner_(runner) {}

const std::map<std::string, int>& WayloftSessionManager::capabilities() {
    // Built once on the first call and shared afterwards; begin copies it into every lease.
    static const std::map<std::string, int> levels{
        {"session_lease", 1},    {"cockpit_signals", 1}, {"behavior_pack", 1},   {"continuity", 2},
        {"harness_adapters", 1}, {"claude_code", 1},     {"instrumentation", 1}, {"distribution", 1},
    };
    return levels;
}

std::optional<std::string> WayloftSessionManager::processStartToken(std::int32_t pid) const {
    // Zero and negative pids are refused before `ps` is run.
    if (pid <= 0) return std::nullopt;
    try {
        // A fixed C locale and PATH keep the start-time text the same between the launch that
        // stores it and the later check that compares it.
        auto result = runner_.run("/bin/ps", {"-o", "lstart=", "-p", std::to_string(pid)},
                                  Environment{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}});
        if (result.status != 0) return std::nullopt;
        std::string token = trimmed(result.stdout);
        if (token.empty()) return std::nullopt;
        return token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> WayloftSessionManager::currentPidNamespace() {
    struct stat info {};
    if (::stat("/proc/self/ns/pid", &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_ino);
}

fs::path WayloftSessionManager::leaseURL(const WayloftSessionLease& lease) const {
    // The name holds both the lower-case session id and the pid, so two launches of one session
    // with different pids keep separate files.
    return paths_.sessions() / ("lease-" + lease.sessionID.lower() + "-" + std::to_string(lease.pid) + ".json");
}

fs::path WayloftSessionManager::signalDirectory(const Uuid& sessionID) const {
    return paths_.sessions() / sessionID.lower();
}

WayloftSessionLease WayloftSessionManager::begin(const Uuid& sessionID, const fs::path& repository,
                                                 WayloftSessionMode mode, WayloftHarness harness,
                                                 const std::optional<std::string>& harnessSessionID, std::int32_t pid,
                                                 Date now, const std::optional<fs::path>& projection) {
    createPrivateDirectories(paths_.sessions());
    WayloftSessionLease lease;
    lease.schemaVersion = 2;
    lease.sessionID = sessionID;
    lease.harness = harness;
    lease.harnessSessionID = harnessSessionID;
    lease.pid = pid;
    // When `ps` gives nothing, the token falls back to the pid and the launch time. A later `ps`
    // answer, which has a different shape, never equals it, so such a lease reads as inactive.
    lease.processStartToken = processStartToken(pid).value_or(fallbackStartToken(pid, now));
    lease.repository = standardizedPath(repository).string();
    lease.mode = mode;
    lease.startedAt = now;
    lease.updatedAt = now;
    lease.activity = WayloftSessionActivity::starting;
    lease.wayloftVersion = Wayloft::version;
    lease.behaviorPackVersion = Wayloft::behaviorPackVersion;
    lease.capabilities = capabilities();
    if (projection) lease.projection = standardizedPath(*projection).string();
    lease.pidNamespace = currentPidNamespace();
    writeLease(lease);

    // The plain "current" file holds just the upper-case session id, and it is written only after
    // the lease file exists.
    const fs::path current = paths_.sessions() / "current";
    writeFileAtomically(current, sessionID.upper(), 0600);
    ::chmod(current.c_str(), 0600);  // best effort
    prepareSignalDirectories(sessionID);
    // After the new lease is current, so it is never among what goes. Clearing up never
    // stands in the way of a launch.
    try {
        // Any failure while clearing up is swallowed, so begin still returns the lease it wrote.
        removeStale(now);
    } catch (const std::exception&) {
    }
    return lease;
}

void WayloftSessionManager::writeLease(const WayloftSessionLease& lease) {
    const fs::path file = leaseURL(lease);
    // The lease file is complete before the link moves, so "current.json" never leads to a partly
    // written lease.
    writeFileAtomically(file, encodeSessionLease(lease), 0600);
    setMode(file, 0600);
    const fs::path link = paths_.currentSessionLease();
    replaceLink(link, standardizedPath(file));
    setMode(link, 0600);
}

std::optional<WayloftSessionLease> WayloftSessionManager::readLease() const {
    try {
        // Reads through the "current.json" link under the size cap. A missing link, a read
        // failure, an oversized file or a failed decode all come out as no lease.
        return decodeSessionLease(files::readFile(paths_.currentSessionLease(), kMaximumLeaseBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

WayloftSessionStatus WayloftSessionManager::status() const {
    WayloftSessionStatus status;
    status.lease = readLease();
    if (!status.lease) return status;
    auto token = processStartToken(status.lease->pid);
    // The lease is active only when `ps` still reports the same start time for its pid: a reused
    // pid gives a different token, and a vanished one gives none.
    status.active = token && *token == status.lease->processStartToken;
    // The activity is forced to ended only in the returned copy; the file on disk is not
    // rewritten.
    if (!status.active) status.lease->activity = WayloftSessionActivity::ended;
    const fs::path folder = signalDirectory(status.lease->sessionID);
    status.pendingSignals = fileCount(folder / "pending");
    status.acknowledgedSignals = fileCount(folder / "acknowledged");
    return status;
}

void WayloftSessionManager::prepareSignalDirectories(const Uuid& sessionID) {
    const fs::path folder = signalDirectory(sessionID);
    createPrivateDirectories(folder / "pending");
    createPrivateDirectories(folder / "acknowledged");
    ::chmod(folder.c_str(), 0700);  // best effort
}

WayloftCockpitSignal WayloftSessionManager::enqueue(WayloftCockpitSignalType type, Date now) {
    auto current = status();
    // Liveness is checked through status on every call, so no signal is queued for a lease whose
    // process is gone.
    if (!current.active || !current.lease) throw WayloftError::commandFailed("No live Wayloft session is active");
    prepareSignalDirectories(current.lease->sessionID);
    WayloftCockpitSignal signal;
    signal.id = Uuid::random();
    signal.sessionID = current.lease->sessionID;
    signal.type = type;
    signal.createdAt = now;
    signal.state = WayloftCockpitSignal::State::pending;
    const fs::path file = signalDirectory(signal.sessionID) / "pending" / (signal.id.lower() + ".json");
    // The temporary name ends in ".tmp", so the plug-in never takes a half-written signal.
    writeFileAtomically(file, writeJSON(toJSON(signal, DateStyle::iso8601), kPrintedJSON), 0600);
    setMode(file, 0600);
    return signal;
}

Environment WayloftSessionManager::environment(const WayloftSessionLease& lease) const {
    const fs::path folder = standardizedPath(signalDirectory(lease.sessionID));
    return {
        {"WLFT_SESSION_LEASE", standardizedPath(leaseURL(lease)).string()},
        {"WLFT_SIGNAL_PENDING_DIR", (folder / "pending").string()},
        {"WLFT_SIGNAL_ACK_DIR", (folder / "acknowledged").string()},
        {"WLFT_HARNESS", std::string(identifier(lease.harness.value_or(WayloftHarness::opencode)))},
    };
}

}  // namespace wayloft
