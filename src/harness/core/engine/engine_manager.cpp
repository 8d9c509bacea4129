/*
 * Installs, inspects and removes the OpenCode engine under the engines root. install takes a
 * cross-process install lock, clears leftovers and builds a new version folder in a private stage.
 * installFromStage downloads the archive, checks its SHA-256, extracts it, smoke-tests the binary
 * and writes a manifest that records the binary's size, modification time and digest. switchTo
 * then moves the version folder into place and renames a fresh symlink over the active engine
 * path. Readers such as state() take a shared flock on the root folder, and every rename takes an
 * exclusive one, so a reader never sees a half-moved engine. judge compares the installed binary
 * against its manifest to report intact, unrecorded or damaged.
 */
#include "harness/core/engine/engine_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_digest.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/platform.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/uuid.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

namespace wayloft {
namespace {

namespace fs = std::filesystem;

// Written as the manifest's product field.
constexpr std::string_view kProduct = "OpenCode";
// Given as the whole PATH to tar and to the smoke test, so nothing from the caller's PATH is
// searched.
constexpr std::string_view kMinimalPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Names both the archive file and the version folder, so one pinned version maps to one folder.
std::string engineVersion() { return std::string(Wayloft::openCodeVersion); }

// The engine's npm platform package for a processor, as the registry lays its tarballs out.
OpenCodeArtifact artifactFor(std::string architecture, std::string_view package, std::string sha256,
                             std::string_view baseURL) {
    OpenCodeArtifact artifact;
    artifact.architecture = std::move(architecture);
    artifact.fileName = std::string(package) + "-" + engineVersion() + ".tgz";
    artifact.sha256 = std::move(sha256);
    std::string base(baseURL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // With no base, url stays empty and download refuses with its own message.
    if (!base.empty()) artifact.url = base + "/" + std::string(package) + "/-/" + artifact.fileName;
    return artifact;
}

std::string kernelMachine() {
    struct utsname name {};
    // On failure the empty name reaches current(), which throws unsupportedArchitecture for it.
    if (::uname(&name) != 0) return {};
    return name.machine;
}

// The tool's first space-separated piece, or nothing.
std::string firstPiece(const std::string& output) {
    std::istringstream pieces(output);
    std::string piece;
    while (std::getline(pieces, piece, ' '))
        if (!piece.empty()) return piece;
    return {};
}

CommandResult checked(CommandResult result, std::string_view step) {
    // A nonzero exit becomes an error naming the step and carrying the tool's stderr; otherwise
    // the result is passed through for use.
    if (result.status != 0) throw WayloftError::commandFailed(std::string(step) + " failed: " + result.stderr);
    return result;
}

// Owns a stage folder: created private on construction and removed recursively, ignoring errors,
// on destruction, so a failed install leaves nothing behind unless the process dies. Copying is
// forbidden so only one owner deletes it.
class StageDirectory {
public:
    explicit StageDirectory(fs::path path) : path_(std::move(path)) { createPrivateDirectories(path_); }
    ~StageDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StageDirectory(const StageDirectory&) = delete;
    StageDirectory& operator=(const StageDirectory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

[[noreturn]] void lockFailed(const fs::path& file, int error) {
    throw WayloftError::commandFailed("Could not lock the OpenCode engine install " + file.string() + ": " +
                                      std::strerror(error));
}

void flockWaiting(int fd, int operation, const fs::path& file) {
    int result;
    // Blocks until the lock is granted and retries when a signal interrupts the wait.
    do result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    if (result != 0) lockFailed(file, errno);
}

// O_CLOEXEC keeps the descriptor, and with it the lock, out of the tar, sha256sum and engine
// processes started while it is held.
int openInstallLock(const fs::path& file) { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// An exclusive flock on the install lock for as long as an install or a removal runs. The
// kernel drops it when the process dies, so a stage left behind is known to be nobody's.
class InstallLock {
public:
    explicit InstallLock(const fs::path& file) {
        try {
            // A directory error is reported through lockFailed with its error code, like the other
            // lock failures.
            createPrivateDirectories(file.parent_path());
        } catch (const fs::filesystem_error& error) {
            lockFailed(file, error.code().value());
        }
        fd_ = openInstallLock(file);
        if (fd_ < 0) lockFailed(file, errno);
        try {
            flockWaiting(fd_, LOCK_EX, file);
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    // Without waiting, and only where an install could have run: held() tells whether it was taken.
    InstallLock(const fs::path& file, std::nothrow_t) {
        std::error_code error;
        // No parent folder means no install ever ran, so nothing is created and held() stays
        // false.
        if (!fs::is_directory(file.parent_path(), error)) return;
        fd_ = openInstallLock(file);
        if (fd_ < 0) return;
        // When the try-lock fails, the descriptor is dropped and fd_ is reset so held() reports
        // false.
        if (platform::tryLockExclusive(fd_)) return;
        ::close(fd_);
        fd_ = -1;
    }
    ~InstallLock() {
        // Closing the descriptor releases the flock.
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_ = -1;
};

// A flock on the engine root folder itself: shared while a reader looks, exclusive while an
// install or a removal renames. A root replaced while the lock was awaited is locked anew.
class RootLock {
public:
    RootLock(const fs::path& root, int operation) {
        for (;;) {
            // Each pass opens the path as it is named now.
            fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_ < 0) {
                // fd_ stays -1, so the lock guards nothing; callers then find no engine.
                if (errno == ENOENT) return;  // nothing installed, nothing to guard
                lockFailed(root, errno);
            }
            struct stat locked {}, named {};
            try {
                flockWaiting(fd_, operation, root);
            } catch (...) {
                ::close(fd_);
                throw;
            }
            // After waiting, the locked descriptor is compared by device and inode with what the
            // path names now. If remove() renamed the root away meanwhile, or stat fails, the loop
            // opens and locks again, and returns unlocked if the path is gone.
            if (::fstat(fd_, &locked) == 0 && ::stat(root.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
                locked.st_ino == named.st_ino)
                return;
            ::close(fd_);
        }
    }
    ~RootLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

private:
    int fd_ = -1;
};

// Swaps two folders in one step; the old pair of renames where the file system cannot.
void exchange(const fs::path& one, const fs::path& other) {
    if (::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) return;
    // EINVAL and ENOSYS mean the swap is not supported here. Any other error is thrown.
    if (errno != EINVAL && errno != ENOSYS)
        throw fs::filesystem_error("cannot exchange", one, other, std::error_code(errno, std::generic_category()));
    // For one = stage/V and other = engines/V: engines/V moves to stage/.previous-X, stage/V moves
    // to engines/V, and the old folder ends as stage/V. Using a sibling of one keeps all three
    // renames inside one file system, and switchTo's exclusive root lock keeps readers out in
    // between.
    const fs::path aside = one.parent_path() / (".previous-" + Uuid::random().upper());
    fs::rename(other, aside);
    fs::rename(one, other);
    fs::rename(aside, one);
}

boost::json::value recordJSON(const EngineFileRecord& record) {
    return boost::json::object{{"size", record.size},
                               {"modifiedNanoseconds", record.modifiedNanoseconds},
                               {"sha256", record.sha256}};
}

std::optional<EngineFileRecord> decodeRecord(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* size = object->if_contains("size");
    const auto* modified = object->if_contains("modifiedNanoseconds");
    const auto* sha256 = object->if_contains("sha256");
    // All three keys are required, and the digest must be a string.
    if (!size || !modified || !sha256 || !sha256->is_string()) return std::nullopt;
    boost::system::error_code sizeError, modifiedError;
    const auto bytes = size->to_number<std::uint64_t>(sizeError);
    const auto nanoseconds = modified->to_number<std::int64_t>(modifiedError);
    // Fails when either value is not a number that converts to its type.
    if (sizeError || modifiedError) return std::nullopt;
    return EngineFileRecord{bytes, nanoseconds, std::string(sha256->get_string())};
}

std::int64_t mtimeNanoseconds(const struct stat& info) {
    // For example, 1 s plus 5 ns gives 1000000005.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

EngineFileRecord EngineFileRecord::of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw fs::filesystem_error("cannot read file", file, std::error_code(errno, std::generic_category()));
    // The digest reads the whole file, so this is the costly path that judge avoids when size and
    // time match.
    return {static_cast<std::uintmax_t>(info.st_size), mtimeNanoseconds(info), sha256OfFile(file)};
}

OpenCodeArtifact OpenCodeArtifact::current(const std::optional<std::string>& machine,
                                           const EngineArchiveSettings& settings) {
    // A given machine name replaces uname, e.g. for tests.
    const std::string name = machine ? *machine : kernelMachine();
    if (name == "x86_64") return artifactFor("x86_64", "opencode-linux-x64", settings.x86_64SHA256, settings.baseURL);
    // Both kernel spellings map to the same "arm64" artifact.
    if (name == "arm64" || name == "aarch64") {
        // The registry has no arm64 package at the pinned version unless a digest names one.
        if (settings.arm64SHA256.empty()) throw WayloftError::unsupportedArchitecture("arm64");
        return artifactFor("arm64", "opencode-linux-arm64", settings.arm64SHA256, settings.baseURL);
    }
    throw WayloftError::unsupportedArchitecture(name);
}

boost::json::value EngineManifest::toJSON() const {
    boost::json::object object{{"product", product},
                               {"version", version},
                               {"architecture", architecture},
                               {"sha256", sha256},
                               {"installedAt", iso8601(installedAt)}};
    // The executable key is written only when a record exists; decode accepts either form.
    if (executable) object["executable"] = recordJSON(*executable);
    return object;
}

std::optional<EngineManifest> EngineManifest::decode(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* member = object->if_contains(key);
        if (!member || !member->is_string()) return std::nullopt;
        return std::string(member->get_string());
    };
    auto product = text("product"), version = text("version"), architecture = text("architecture"),
         sha256 = text("sha256"), installedAt = text("installedAt");
    // All five text fields are required, and installedAt must parse as ISO 8601.
    if (!product || !version || !architecture || !sha256 || !installedAt) return std::nullopt;
    auto date = parseISO8601(*installedAt);
    if (!date) return std::nullopt;
    std::optional<EngineFileRecord> record;
    if (const auto* member = object->if_contains("executable")) {
        record = decodeRecord(*member);
        // An executable key that is present but malformed rejects the whole manifest rather than
        // dropping the record.
        if (!record) return std::nullopt;
    }
    return EngineManifest{*product, *version, *architecture, *sha256, *date, std::move(record)};
}

namespace {

std::optional<EngineManifest> readManifest(const fs::path& file) {
    std::string bytes;
    try {
        // The read is bounded by files::kManifestFileBytes; any read or parse failure yields
        // nothing, which judge reports as damaged.
        bytes = files::readFile(file, files::kManifestFileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    boost::system::error_code error;
    auto value = boost::json::parse(bytes, error);
    if (error) return std::nullopt;
    return EngineManifest::decode(value);
}

// The file against its record: size and modification time first, the bytes when they differ.
EngineIntegrity judge(const fs::path& file, const std::optional<EngineManifest>& manifest) {
    if (!manifest) return EngineIntegrity::damaged;
    struct stat info {};
    // The binary must be a regular file the process may execute.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(file.c_str(), X_OK) != 0)
        return EngineIntegrity::damaged;
    // Without a record there is nothing to compare against, which is reported apart from damage.
    if (!manifest->executable) return EngineIntegrity::unrecorded;
    const EngineFileRecord& recorded = *manifest->executable;
    // A size mismatch is damage without reading any bytes.
    if (static_cast<std::uintmax_t>(info.st_size) != recorded.size) return EngineIntegrity::damaged;
    // A matching size and nanosecond time are taken as intact without hashing.
    if (mtimeNanoseconds(info) == recorded.modifiedNanoseconds) return EngineIntegrity::intact;
    // Touched, or copied back from a backup: the bytes decide.
    try {
        return sha256OfFile(file) == recorded.sha256 ? EngineIntegrity::intact : EngineIntegrity::damaged;
    } catch (const std::exception&) {
        // A file that cannot be hashed counts as damaged.
        return EngineIntegrity::damaged;
    }
}

// An empty override counts as none, so setting the variable to "" uses the installed engine.
bool isOverride(const std::optional<std::string>& override) { return override && !override->empty(); }

}  // namespace

EngineState EngineManager::state() const {
    // The shared lock keeps installs and removals from renaming while the state is read.
    const RootLock lock(paths_.engines(), LOCK_SH);
    EngineState state;
    std::error_code error;
    // symlink_status is used so that a dangling active link still counts as installed and is then
    // judged damaged.
    state.installed = fs::exists(fs::symlink_status(paths_.activeEngine(), error));
    if (!state.installed) return state;
    const fs::path installed = paths_.activeEngine() / "opencode";
    if (fs::is_regular_file(installed, error) && ::access(installed.c_str(), X_OK) == 0) state.executable = installed;
    state.manifest = readManifest(paths_.activeEngine() / "manifest.json");
    // The integrity check runs on the expected path even when executable was left unset.
    state.integrity = judge(installed, state.manifest);
    return state;
}

std::optional<fs::path> EngineManager::executable() const {
    std::optional<std::string> override;
    // The override comes from the environment variable named by overrideVariable.
    if (const char* value = std::getenv(std::string(overrideVariable).c_str())) override = value;
    return executable(override);
}

std::optional<fs::path> EngineManager::executable(const std::optional<std::string>& override) const {
    // An override is returned as an absolute path without any check on the file.
    if (isOverride(override)) return fs::absolute(*override);
    return state().executable;
}

std::optional<fs::path> EngineManager::readyExecutable(const std::optional<std::string>& override) const {
    if (isOverride(override)) return fs::absolute(*override);
    return readyExecutable(override, state());
}

std::optional<fs::path> EngineManager::readyExecutable(const std::optional<std::string>& override,
                                                       const EngineState& installed) {
    if (isOverride(override)) return fs::absolute(*override);
    // Returns the executable only when the given state reports ready.
    return installed.ready() ? installed.executable : std::nullopt;
}

fs::path EngineManager::launchExecutable(const std::optional<std::string>& override) const {
    // A developer's own engine is theirs to mind.
    if (isOverride(override)) return fs::absolute(*override);
    const EngineState installed = state();
    // A missing engine and a damaged one raise different errors.
    if (!installed.installed) throw WayloftError::missingEngine();
    if (!installed.ready()) throw WayloftError::commandFailed(std::string(kDamagedEngine));
    return *installed.executable;
}

void EngineManager::remove() const {
    std::error_code error;
    // Nothing was ever installed here: nothing to lock or delete.
    if (!fs::exists(installLock().parent_path(), error)) return;
    // Waits for any running install, so the root is never moved out from under it.
    const InstallLock lock(installLock());
    removeStaleTransients();
    if (!fs::exists(fs::symlink_status(paths_.engines(), error))) return;
    const fs::path aside = paths_.engines().parent_path() / (".opencode-removed-" + Uuid::random().upper());
    {
        // Readers see the whole engine or none of it.
        const RootLock root(paths_.engines(), LOCK_EX);
        // Readers waiting on the old root re-open, find the path gone and see nothing installed.
        fs::rename(paths_.engines(), aside);
    }
    // Deletion happens outside the root lock, so readers wait only for the rename.
    fs::remove_all(aside);
}

// The lock file sits beside the root, not inside it, so it survives the root being renamed away in
// remove().
fs::path EngineManager::installLock() const { return paths_.engines().parent_path() / "opencode.lock"; }

void EngineManager::removeAbandoned() const noexcept {
    try {
        const InstallLock lock(installLock(), std::nothrow);
        // Leftovers are cleared only when no install or removal holds the lock, and nothing waits
        // for it.
        if (lock.held()) removeStaleTransients();
    } catch (const std::exception&) {
        // What cannot go now goes with a later launch or install.
    }
}

// The caller must hold the install lock, so none of these names belongs to a running install.
void EngineManager::removeStaleTransients() const {
    std::vector<fs::path> stale;
    const auto collect = [&](const fs::path& folder, std::initializer_list<std::string_view> prefixes) {
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            const std::string name = entries->path().filename().string();
            for (auto prefix : prefixes)
                if (name.starts_with(prefix)) stale.push_back(entries->path());
        }
    };
    // Stages from install() and temporary links from switchTo() live inside the root; removed
    // roots from remove() live beside it.
    collect(paths_.engines(), {".stage-", ".current-"});
    collect(paths_.engines().parent_path(), {".opencode-removed-"});
    // Best effort: what cannot go now goes with the next install.
    std::error_code error;
    // Paths are collected before any deletion, so the directory iteration is never disturbed by
    // removals.
    for (const auto& path : stale) fs::remove_all(path, error);
}

void EngineManager::install(const OpenCodeArtifact& artifact) const {
    const InstallLock lock(installLock());
    createPrivateDirectories(paths_.engines());
    removeStaleTransients();
    // The stage is declared after the lock, so it is destroyed first, still under the lock,
    // together with any old version folder switchTo left in it.
    const StageDirectory stage(paths_.engines() / (".stage-" + Uuid::random().upper()));
    installFromStage(artifact, stage.path());
}

void EngineManager::download(const OpenCodeArtifact& artifact, const fs::path& archive) const {
    static constexpr std::string_view failed = "OpenCode download failed: ";
    if (artifact.url.empty())
        throw WayloftError::commandFailed(std::string(failed) + "no engine archive location was configured");
    WebDownloadAnswer answer;
    try {
        // The digest proves the bytes, so plain http is as good as https here.
        answer = downloadToFile({artifact.url, "http,https", downloadLimits_, std::nullopt}, kMaximumArchiveBytes,
                                archive);
    } catch (const std::runtime_error& error) {
        throw WayloftError::commandFailed(std::string(failed) + error.what());
    }
    if (answer.status < 200 || answer.status > 299)
        throw WayloftError::commandFailed(std::string(failed) + "the server answered HTTP " +
                                          std::to_string(answer.status));
    // cut means the size cap was reached. The shift converts bytes to MiB: 268435456 >> 20 is 256.
    if (answer.cut)
        throw WayloftError::commandFailed(std::string(failed) + "the archive is larger than " +
                                          std::to_string(kMaximumArchiveBytes >> 20) + " MiB");
}

void EngineManager::installFromStage(const OpenCodeArtifact& artifact, const fs::path& stage) const {
    const fs::path archive = stage / artifact.fileName;
    download(artifact, archive);
    step("downloaded");

    // --zero keeps the digest first even when the path holds a backslash or a line feed.
    const auto digest = checked(runner_.run("/usr/bin/sha256sum", {"--zero", archive.string()}), "OpenCode checksum");
    const std::string actual = firstPiece(digest.stdout);
    // The archive's digest is compared with the one the artifact names before anything is
    // extracted.
    if (actual != artifact.sha256) throw WayloftError::checksumMismatch(artifact.sha256, actual);

    const fs::path payload = stage / "payload";
    createPrivateDirectories(payload);
    // GNU tar and gzip read options from TAR_OPTIONS and GZIP, so they get no inherited environment.
    checked(runner_.run("/usr/bin/tar", {"-x", "-z", "-f", archive.string(), "-C", payload.string()},
                        Environment{{"PATH", std::string(kMinimalPath)}}),
            "OpenCode extraction");

    const fs::path binary = locateBinary(payload);
    // The owner-only 0700 mode makes the binary executable before the smoke test runs it.
    fs::permissions(binary, static_cast<fs::perms>(0700));

    CommandResult smoke;
    try {
        // Autoupdate is disabled so the smoke test does not change the binary it checks.
        smoke = runner_.run(binary, {"--version"},
                            Environment{{"OPENCODE_DISABLE_AUTOUPDATE", "1"}, {"PATH", std::string(kMinimalPath)}});
    } catch (const std::system_error& error) {
        // A file the kernel will not execute is a failed smoke test, not a broken harness.
        throw WayloftError::commandFailed(std::string("OpenCode smoke test failed: ") + error.what());
    }
    if (smoke.status != 0) throw WayloftError::commandFailed("OpenCode smoke test failed: " + smoke.stderr);

    // The whole version folder is built in the stage before anything installed changes.
    const fs::path built = stage / engineVersion();
    createPrivateDirectories(built);
    // The binary is moved within the stage, so the rename stays on one file system and its
    // modification time is kept.
    fs::rename(binary, built / "opencode");
    EngineFileRecord record;
    try {
        // The record is taken after the move, so its size and time match what judge will later
        // stat.
        record = EngineFileRecord::of(built / "opencode");
    } catch (const fs::filesystem_error& error) {
        throw WayloftError::commandFailed("Could not read the installed OpenCode engine " + error.path1().string() +
                                          ": " + error.code().message());
    }
    const EngineManifest manifest{std::string(kProduct), engineVersion(), artifact.architecture, artifact.sha256,
                                  std::chrono::system_clock::now(), std::move(record)};
    // The manifest is written atomically with mode 0600, so a reader sees either no manifest or a
    // complete one.
    writeFileAtomically(built / "manifest.json", writeJSON(manifest.toJSON(), kPrintedJSON), 0600);
    step("built");
    switchTo(built);
}

void EngineManager::switchTo(const fs::path& built) const {
    // An absolute target makes the link independent of the working directory and lets the check
    // below compare it with read_symlink.
    const fs::path version = fs::absolute(paths_.engines() / engineVersion());
    {
        const RootLock lock(paths_.engines(), LOCK_EX);
        // The new folder takes the version's name in one step; an old one lands in the stage
        // and goes with it.
        if (fs::exists(fs::symlink_status(version)))
            exchange(built, version);
        else
            fs::rename(built, version);
    }
    step("switched");

    std::error_code error;
    // When the active link already points at this version, the exchange above was enough, as when
    // the same version is reinstalled.
    if (fs::is_symlink(paths_.activeEngine(), error) && fs::read_symlink(paths_.activeEngine(), error) == version)
        return;
    const fs::path link = paths_.engines() / (".current-" + Uuid::random().upper());
    // The link is made under a temporary name first, then renamed over the active path, so the
    // active path never goes missing for a link.
    fs::create_directory_symlink(version, link);
    const RootLock lock(paths_.engines(), LOCK_EX);
    // A link is renamed over "current" in one step; a folder there has to go first.
    const auto found = fs::symlink_status(paths_.activeEngine());
    // A rename cannot replace a real folder with a link, so a folder there is removed first.
    if (fs::exists(found) && !fs::is_symlink(found)) fs::remove_all(paths_.activeEngine());
    fs::rename(link, paths_.activeEngine());
}

fs::path EngineManager::locateBinary(const fs::path& payload) {
    // The first entry named "opencode" at any depth wins, in iteration order. The throwing
    // iterator turns unreadable folders into exceptions.
    for (auto entry = fs::recursive_directory_iterator(payload); entry != fs::recursive_directory_iterator(); ++entry)
        if (entry->path().filename() == "opencode") return entry->path();
    throw WayloftError::commandFailed("OpenCode archive contained no opencode binary");
}

}  // namespace wayloft
