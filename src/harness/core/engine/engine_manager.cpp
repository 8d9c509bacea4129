#include "harness/core/engine/engine_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_digest.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/uuid.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

namespace wayloft {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProduct = "OpenCode";
constexpr std::string_view kMinimalPath = "/usr/bin:/bin:/usr/sbin:/sbin";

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
    if (!base.empty()) artifact.url = base + "/" + std::string(package) + "/-/" + artifact.fileName;
    return artifact;
}

std::string kernelMachine() {
    struct utsname name {};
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
    if (result.status != 0) throw WayloftError::commandFailed(std::string(step) + " failed: " + result.stderr);
    return result;
}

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

// An exclusive flock on the install lock for as long as the install runs. The kernel drops it
// when the process dies, so a stage left behind is known to be nobody's.
class InstallLock {
public:
    explicit InstallLock(const fs::path& file) {
        try {
            createPrivateDirectories(file.parent_path());
        } catch (const fs::filesystem_error& error) {
            failed(file, error.code().value());
        }
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int result = -1;
        if (fd_ >= 0) {
            do result = ::flock(fd_, LOCK_EX);
            while (result != 0 && errno == EINTR);
        }
        if (result != 0) {
            const int error = errno;
            if (fd_ >= 0) ::close(fd_);
            failed(file, error);
        }
    }
    ~InstallLock() { ::close(fd_); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    [[noreturn]] static void failed(const fs::path& file, int error) {
        throw WayloftError::commandFailed("Could not lock the OpenCode engine install " + file.string() + ": " +
                                          std::strerror(error));
    }

    int fd_ = -1;
};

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
    if (!size || !modified || !sha256 || !sha256->is_string()) return std::nullopt;
    boost::system::error_code sizeError, modifiedError;
    const auto bytes = size->to_number<std::uint64_t>(sizeError);
    const auto nanoseconds = modified->to_number<std::int64_t>(modifiedError);
    if (sizeError || modifiedError) return std::nullopt;
    return EngineFileRecord{bytes, nanoseconds, std::string(sha256->get_string())};
}

std::int64_t mtimeNanoseconds(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

EngineFileRecord EngineFileRecord::of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw fs::filesystem_error("cannot read file", file, std::error_code(errno, std::generic_category()));
    return {static_cast<std::uintmax_t>(info.st_size), mtimeNanoseconds(info), sha256OfFile(file)};
}

OpenCodeArtifact OpenCodeArtifact::current(const std::optional<std::string>& machine,
                                           const EngineArchiveSettings& settings) {
    const std::string name = machine ? *machine : kernelMachine();
    if (name == "x86_64") return artifactFor("x86_64", "opencode-linux-x64", settings.x86_64SHA256, settings.baseURL);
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
    if (!product || !version || !architecture || !sha256 || !installedAt) return std::nullopt;
    auto date = parseISO8601(*installedAt);
    if (!date) return std::nullopt;
    std::optional<EngineFileRecord> record;
    if (const auto* member = object->if_contains("executable")) {
        record = decodeRecord(*member);
        if (!record) return std::nullopt;
    }
    return EngineManifest{*product, *version, *architecture, *sha256, *date, std::move(record)};
}

std::optional<fs::path> EngineManager::executable() const {
    std::optional<std::string> override;
    if (const char* value = std::getenv(std::string(overrideVariable).c_str())) override = value;
    return executable(override);
}

std::optional<fs::path> EngineManager::executable(const std::optional<std::string>& override) const {
    if (override && !override->empty()) return fs::absolute(*override);
    const fs::path installed = paths_.activeEngine() / "opencode";
    std::error_code error;
    if (fs::is_regular_file(installed, error) && ::access(installed.c_str(), X_OK) == 0) return installed;
    return std::nullopt;
}

std::optional<fs::path> EngineManager::readyExecutable(const std::optional<std::string>& override) const {
    auto found = executable(override);
    if (found && !(override && !override->empty()) && integrity() == EngineIntegrity::damaged) return std::nullopt;
    return found;
}

fs::path EngineManager::launchExecutable(const std::optional<std::string>& override) const {
    auto found = executable(override);
    if (!found) throw WayloftError::missingEngine();
    // A developer's own engine is theirs to mind.
    if (!(override && !override->empty()) && integrity() == EngineIntegrity::damaged)
        throw WayloftError::commandFailed(std::string(kDamagedEngine));
    return *found;
}

EngineIntegrity EngineManager::integrity() const {
    const auto installed = manifest();
    if (!installed) return EngineIntegrity::damaged;
    if (!installed->executable) return EngineIntegrity::unrecorded;
    const EngineFileRecord& recorded = *installed->executable;
    const fs::path file = paths_.activeEngine() / "opencode";
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return EngineIntegrity::damaged;
    if (static_cast<std::uintmax_t>(info.st_size) != recorded.size) return EngineIntegrity::damaged;
    if (mtimeNanoseconds(info) == recorded.modifiedNanoseconds) return EngineIntegrity::intact;
    // Touched, or copied back from a backup: the bytes decide.
    try {
        return sha256OfFile(file) == recorded.sha256 ? EngineIntegrity::intact : EngineIntegrity::damaged;
    } catch (const std::exception&) {
        return EngineIntegrity::damaged;
    }
}

std::optional<EngineManifest> EngineManager::manifest() const {
    std::string bytes;
    try {
        bytes = files::readFile(paths_.activeEngine() / "manifest.json", files::kManifestFileBytes);
    } catch (const files::FileReadError&) {
        return std::nullopt;
    }
    boost::system::error_code error;
    auto value = boost::json::parse(bytes, error);
    if (error) return std::nullopt;
    return EngineManifest::decode(value);
}

void EngineManager::remove() const {
    if (fs::exists(fs::symlink_status(paths_.engines()))) fs::remove_all(paths_.engines());
}

fs::path EngineManager::installLock() const { return paths_.engines().parent_path() / "opencode.lock"; }

void EngineManager::removeStaleTransients() const {
    std::error_code error;
    fs::directory_iterator entries(paths_.engines(), error);
    std::vector<fs::path> stale;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.starts_with(".stage-") || name.starts_with(".current-")) stale.push_back(entries->path());
    }
    // Best effort: what cannot go now goes with the next install.
    for (const auto& path : stale) fs::remove_all(path, error);
}

void EngineManager::install(const OpenCodeArtifact& artifact) const {
    const InstallLock lock(installLock());
    createPrivateDirectories(paths_.engines());
    removeStaleTransients();
    const StageDirectory stage(paths_.engines() / (".stage-" + Uuid::random().upper()));
    installFromStage(artifact, stage.path());
}

void EngineManager::installFromStage(const OpenCodeArtifact& artifact, const fs::path& stage) const {
    const fs::path archive = stage / artifact.fileName;
    if (artifact.url.empty())
        throw WayloftError::commandFailed("OpenCode download failed: no engine archive location was configured");
    checked(runner_.run("/usr/bin/curl", {"-fL", "--retry", "2", "-o", archive.string(), artifact.url}),
            "OpenCode download");

    // --zero keeps the digest first even when the path holds a backslash or a line feed.
    const auto digest = checked(runner_.run("/usr/bin/sha256sum", {"--zero", archive.string()}), "OpenCode checksum");
    const std::string actual = firstPiece(digest.stdout);
    if (actual != artifact.sha256) throw WayloftError::checksumMismatch(artifact.sha256, actual);

    const fs::path payload = stage / "payload";
    createPrivateDirectories(payload);
    // GNU tar and gzip read options from TAR_OPTIONS and GZIP, so they get no inherited environment.
    checked(runner_.run("/usr/bin/tar", {"-x", "-z", "-f", archive.string(), "-C", payload.string()},
                        Environment{{"PATH", std::string(kMinimalPath)}}),
            "OpenCode extraction");

    const fs::path binary = locateBinary(payload);
    fs::permissions(binary, static_cast<fs::perms>(0700));

    CommandResult smoke;
    try {
        smoke = runner_.run(binary, {"--version"},
                            Environment{{"OPENCODE_DISABLE_AUTOUPDATE", "1"}, {"PATH", std::string(kMinimalPath)}});
    } catch (const std::system_error& error) {
        // A file the kernel will not execute is a failed smoke test, not a broken harness.
        throw WayloftError::commandFailed(std::string("OpenCode smoke test failed: ") + error.what());
    }
    if (smoke.status != 0) throw WayloftError::commandFailed("OpenCode smoke test failed: " + smoke.stderr);

    const fs::path version = fs::absolute(paths_.engines() / engineVersion());
    if (fs::exists(fs::symlink_status(version))) fs::remove_all(version);
    createPrivateDirectories(version);
    fs::rename(binary, version / "opencode");

    EngineFileRecord record;
    try {
        record = EngineFileRecord::of(version / "opencode");
    } catch (const fs::filesystem_error& error) {
        throw WayloftError::commandFailed("Could not read the installed OpenCode engine " + error.path1().string() +
                                          ": " + error.code().message());
    }
    const EngineManifest manifest{std::string(kProduct), engineVersion(), artifact.architecture, artifact.sha256,
                                  std::chrono::system_clock::now(), std::move(record)};
    writeFileAtomically(version / "manifest.json", writeJSON(manifest.toJSON(), kPrintedJSON), 0600);

    const fs::path link = paths_.engines() / (".current-" + Uuid::random().upper());
    fs::create_directory_symlink(version, link);
    if (fs::exists(fs::symlink_status(paths_.activeEngine()))) fs::remove_all(paths_.activeEngine());
    fs::rename(link, paths_.activeEngine());
}

fs::path EngineManager::locateBinary(const fs::path& payload) {
    for (auto entry = fs::recursive_directory_iterator(payload); entry != fs::recursive_directory_iterator(); ++entry)
        if (entry->path().filename() == "opencode") return entry->path();
    throw WayloftError::commandFailed("OpenCode archive contained no opencode binary");
}

}  // namespace wayloft
