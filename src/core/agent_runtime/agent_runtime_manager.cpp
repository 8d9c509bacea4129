/*
 * Checks and installs a private copy of the pinned engine under layout.root. status walks a fixed
 * ladder: the root is present, the manifest is readable and decodable, the manifest matches the
 * release for this architecture, and the executable's SHA-256 matches the manifest; the first
 * failing step decides the verdict. install downloads the archive beside the root under a random
 * name, checks its digest, extracts it with tar into a staging folder, writes a manifest there,
 * and runs the same status checks on staging before swapping it in. The old root is kept as a
 * backup until the new one verifies, and it is put back if any step of the swap throws.
 */
#include "core/agent_runtime/agent_runtime_manager.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <variant>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/format/digest.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/files.hpp"
#include "core/platform/http_get.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// An unreadable manifest maps to corrupt. An undecodable manifest and a release mismatch map to
// stale. A missing or changed executable maps to corrupt.
constexpr const char* manifestUnreadable = "Runtime manifest is missing or unreadable.";
constexpr const char* manifestUndecodable = "Install the OpenCode runtime for Corvane Agent.";
constexpr const char* releaseMismatch = "Installed runtime does not match the pinned OpenCode release.";
constexpr const char* executableChanged = "Managed OpenCode executable is missing or its hash changed.";

using files::Descriptor;

// errno is saved first because building the message strings can change it; the saved number also
// travels in the FileError.
[[noreturn]] void throwFileError(const std::string& what, const fs::path& path) {
    const int error = errno;
    throw files::FileError(what + " " + path.string() + ": " + std::strerror(error) + ".", error);
}

// Removes what an install leaves beside the root, whichever way it ends.
class InstallLeftovers {
public:
    // Runs at the end of install, on return and on any throw alike. On success staging has already
    // been moved onto the root, so removing it does nothing and only the archive is deleted.
    InstallLeftovers(fs::path staging, fs::path download) : staging_(std::move(staging)), download_(std::move(download)) {}
    ~InstallLeftovers() {
        // The error_code overloads keep cleanup from throwing out of a destructor; failures to
        // delete are dropped.
        std::error_code ignored;
        fs::remove_all(staging_, ignored);
        fs::remove(download_, ignored);
    }
    // Not copyable, so the two paths have a single owner that cleans them up once.
    InstallLeftovers(const InstallLeftovers&) = delete;
    InstallLeftovers& operator=(const InstallLeftovers&) = delete;

private:
    fs::path staging_;
    fs::path download_;
};

enum class ManifestRead { unreadable, undecodable };

// The manifest's bytes: unreadable when the file cannot be opened or read, undecodable when it
// is larger than any manifest of ours.
std::variant<std::string, ManifestRead> readManifest(const fs::path& path) {
    // The size cap makes the reader fail with EFBIG, which is reported as undecodable (stale)
    // rather than unreadable (corrupt); any other file error counts as unreadable.
    try {
        return files::readRegularFileOrThrow(path, AgentRuntimeManager::maxManifestBytes);
    } catch (const files::FileError& error) {
        return error.errorNumber == EFBIG ? ManifestRead::undecodable : ManifestRead::unreadable;
    }
}

void downloadArchive(const std::string& url, const fs::path& destination, std::chrono::seconds idleTimeout) {
    // O_EXCL with O_NOFOLLOW refuses any existing file or link at the path, so the archive is only
    // ever written into a fresh 0600 file.
    Descriptor file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        throw AgentRuntimeManagerError::downloadFailed("Could not create " + destination.string() + ": " +
                                                       std::strerror(errno) + ".");
    long status = 0;
    try {
        status = http::download({url, file.get(), true, idleTimeout, AgentRuntimeManager::maxArchiveBytes});
    } catch (const http::TransportError& error) {
        throw AgentRuntimeManagerError::downloadFailed(error.what());
    }
    // A transport error and any status other than 200 both end as downloadFailed; within install,
    // the partial file is then deleted by InstallLeftovers.
    if (status != 200) throw AgentRuntimeManagerError::downloadFailed("The server did not return HTTP 200.");
    // Closing is checked too, since a delayed write error can surface only at close.
    if (file.closeNow() != 0)
        throw AgentRuntimeManagerError::downloadFailed("Could not write " + destination.string() + ": " +
                                                       std::strerror(errno) + ".");
}

// Each call gives a new name: the prefix, an upper-case random UUID, then the suffix, so ".tgz" as
// suffix yields a name ending in ".tgz".
std::string uuidName(const std::string& prefix, const std::string& suffix = "") {
    return prefix + Uuid::random().upper() + suffix;
}

}  // namespace

// Fixed at compile time. "unknown" matches no archive key, so install then throws
// unsupportedArchitecture.
std::string AgentRuntimeManager::currentArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

AgentRuntimeStatus AgentRuntimeManager::status(const RuntimeFileManager& fileManager) const {
    // A missing root is the only notInstalled case; every later failure reports stale or corrupt.
    if (!fileManager.exists(layout.root)) return AgentRuntimeStatus::notInstalled();
    const auto bytes = readManifest(manifestURL());
    if (const auto* failure = std::get_if<ManifestRead>(&bytes)) {
        if (*failure == ManifestRead::unreadable) return AgentRuntimeStatus::corrupt(manifestUnreadable);
        return AgentRuntimeStatus::stale(manifestUndecodable);
    }
    const auto manifest = AgentRuntimeManifest::decode(std::get<std::string>(bytes));
    if (!manifest) return AgentRuntimeStatus::stale(manifestUndecodable);

    // A release without an archive for this architecture also lands in stale, carrying the decoded
    // manifest.
    const auto archive = release.archives.find(architecture);
    if (manifest->schema != AgentRuntimeManifest::currentSchema || manifest->engine != "opencode" ||
        manifest->engineVersion != release.engineVersion || manifest->architecture != architecture ||
        archive == release.archives.end() || manifest->archiveSHA256 != archive->second.sha256) {
        return AgentRuntimeStatus::stale(releaseMismatch, manifest);
    }

    const fs::path executable = layout.engineExecutable();
    if (!fileManager.isExecutableFile(executable)) return AgentRuntimeStatus::corrupt(executableChanged, manifest);
    // Hashing can throw if the file disappears or cannot be mapped after the check above; that is
    // reported as corrupt instead of escaping.
    try {
        if (sha256(executable) != manifest->executableSHA256)
            return AgentRuntimeStatus::corrupt(executableChanged, manifest);
    } catch (const files::FileError&) {
        return AgentRuntimeStatus::corrupt(executableChanged, manifest);
    }
    return AgentRuntimeStatus::ready(*manifest);
}

AgentRuntimeManifest AgentRuntimeManager::install(const RuntimeFileManager& fileManager) const {
    // A runtime that is already ready returns at once: nothing is downloaded or touched.
    if (auto current = status(fileManager); current.isReady()) return *current.manifest;

    const auto archive = release.archives.find(architecture);
    if (archive == release.archives.end()) throw AgentRuntimeManagerError::unsupportedArchitecture(architecture);

    const fs::path parent = layout.root.parent_path();
    // Staging, download and backup all live in the root's parent, so every move below stays inside
    // one folder.
    files::createPrivateDirectories(parent);

    const fs::path staging = parent / uuidName(".opencode-install-");
    const fs::path download = parent / uuidName(".opencode-", ".tgz");
    const InstallLeftovers leftovers(staging, download);

    downloadArchive(archive->second.url, download, downloadIdleTimeout);

    // The digest is checked before tar sees the archive, so an archive with an unexpected digest
    // is never extracted.
    const std::string archiveDigest = sha256(download);
    if (archiveDigest != archive->second.sha256)
        throw AgentRuntimeManagerError::checksumMismatch(archive->second.sha256, archiveDigest);

    files::createPrivateDirectories(staging);
    // The package keeps the engine at package/bin/opencode; it lands at the top of staging.
    run("/usr/bin/tar", {"-xzf", download.string(), "-C", staging.string(), "--strip-components=2",
                         "--no-same-owner"});

    const fs::path stagedExecutable = staging / "opencode";
    if (!fileManager.isExecutableFile(stagedExecutable))
        throw AgentRuntimeManagerError::installedRuntimeInvalid("The archive contains no OpenCode executable.");

    AgentRuntimeManifest manifest;
    manifest.schema = AgentRuntimeManifest::currentSchema;
    manifest.engine = "opencode";
    manifest.engineVersion = release.engineVersion;
    manifest.architecture = architecture;
    manifest.archiveSHA256 = archiveDigest;
    manifest.executableSHA256 = sha256(stagedExecutable);
    // The file keeps whole seconds; the value returned is the one a later status reads back.
    manifest.installedAt = std::chrono::floor<std::chrono::seconds>(dates::now());
    const fs::path stagedManifest = staging / AgentRuntimeManifest::fileName;
    // chmod follows so the manifest ends with mode 0600 whatever mode writeAtomically leaves.
    files::writeAtomically(stagedManifest, manifest.encoded(), 0600);
    if (::chmod(stagedManifest.c_str(), 0600) != 0) throwFileError("Could not set the mode of", stagedManifest);

    // A copy of this manager aimed at staging runs exactly the live checks, the executable hash
    // included, before the live root is touched.
    AgentRuntimeManager staged = *this;
    staged.layout.root = staging;
    if (!staged.status(fileManager).isReady())
        throw AgentRuntimeManagerError::installedRuntimeInvalid("Staged verification failed.");

    const fs::path backup = parent / uuidName(".opencode-backup-");
    // A link at the root is moved aside like a folder, a dangling one too: nothing is renamed onto it.
    const bool rootExisted = fileManager.isOccupied(layout.root);
    try {
        // Order matters: the old root must be out of the way before staging can take its name.
        if (rootExisted) fileManager.moveItem(layout.root, backup);
        fileManager.moveItem(staging, layout.root);
        // Verified once more in place; a failure here throws into the catch below, which restores
        // the backup.
        if (!status(fileManager).isReady())
            throw AgentRuntimeManagerError::installedRuntimeInvalid("Activated verification failed.");
        if (rootExisted) {
            std::error_code ignored;
            fs::remove_all(backup, ignored);
        }
        return manifest;
    } catch (const std::exception& failure) {
        std::error_code ignored;
        if (fileManager.isOccupied(backup)) {
            fs::remove_all(layout.root, ignored);
            fs::rename(backup, layout.root, ignored);
        }
        throw AgentRuntimeManagerError::atomicInstallFailed(errorText(failure));
    }
}

void AgentRuntimeManager::remove(const RuntimeFileManager& fileManager) const {
    // Uses the throwing remove_all, so a failed delete reaches the caller as a filesystem error.
    if (fileManager.isOccupied(layout.root)) fs::remove_all(layout.root);
}

// The digest is computed over one read-only private mapping of the whole file rather than over
// buffered reads.
std::string AgentRuntimeManager::sha256(const fs::path& file) {
    const Descriptor input = files::openRegularFile(file);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0) throwFileError("Could not read", file);
    const auto size = static_cast<std::size_t>(info.st_size);
    // An empty file is hashed without mapping, since mmap refuses a length of zero.
    if (size == 0) return sha256Hex({});
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input.get(), 0);
    if (mapped == MAP_FAILED) throwFileError("Could not read", file);
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    std::string digest;
    // The mapping is released on both the normal and the throwing path; the descriptor closes
    // itself when input goes out of scope.
    try {
        digest = sha256Hex(std::string_view(static_cast<const char*>(mapped), size));
    } catch (...) {
        ::munmap(mapped, size);
        throw;
    }
    ::munmap(mapped, size);
    return digest;
}

void AgentRuntimeManager::run(const std::string& tool, const std::vector<std::string>& arguments) {
    std::error_code ignored;
    // The error_code form leaves the path empty on failure, hence the fallback to /tmp.
    fs::path directory = fs::temp_directory_path(ignored);
    if (directory.empty()) directory = "/tmp";
    const fs::path logPath = directory / uuidName("cv-runtime-", ".log");
    // Closed and then deleted however the run ends.
    struct ToolLog {
        fs::path path;
        int fd;
        ~ToolLog() {
            ::close(fd);
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        int get() const { return fd; }
    };
    // O_EXCL and O_NOFOLLOW make the log a new private file; if opening fails, ToolLog does not
    // exist yet and there is nothing to clean up.
    const int fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwFileError("Could not create", logPath);
    const ToolLog log{logPath, fd};

    child_process::Request request;
    request.executable = tool;
    request.arguments = arguments;
    // The child gets this one variable and no other environment.
    request.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    request.output = child_process::Output::file;
    request.outputFile = log.get();
    const auto result = child_process::run(request);
    // A tool that succeeds leaves no trace, because its log is removed with ToolLog.
    if (result.succeeded()) return;

    struct stat info {};
    if (::fstat(log.get(), &info) != 0) throwFileError("Could not read", logPath);
    const auto size = static_cast<std::size_t>(info.st_size);
    // Only the last toolOutputTailBytes are read. For a 10000-byte log, start is 5904 and the tail
    // holds 4096 bytes; a 300-byte log is read whole from offset 0.
    const std::size_t start = size > toolOutputTailBytes ? size - toolOutputTailBytes : 0;
    std::string tail(size - start, '\0');
    std::size_t done = 0;
    // pread loops until the tail is full and retries on EINTR; an early end of file stops the
    // loop, and resize then drops the unread part.
    while (done < tail.size()) {
        const ssize_t count = ::pread(log.get(), tail.data() + done, tail.size() - done, static_cast<off_t>(start + done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throwFileError("Could not read", logPath);
        if (count == 0) break;
        done += static_cast<std::size_t>(count);
    }
    tail.resize(done);
    // The cut at start can split a multi-byte character, so the tail is repaired to valid UTF-8
    // before it goes into the message.
    throw AgentRuntimeManagerError::extractionFailed(text::repairUtf8(tail));
}

}  // namespace corvane
