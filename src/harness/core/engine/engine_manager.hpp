#pragma once
// The harness's own pinned copy of the OpenCode engine: downloaded, proved against its digest,
// smoke-tested and installed under "engines/opencode", with a "current" link to it. Installs
// and removals take one lock and change what readers see with one rename each.
#include "harness/core/date.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/web_download.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

// Where the engine archives come from: build settings shared with corvane and corvane-agent.
struct EngineArchiveSettings {
    std::string baseURL;  // empty: no download location was configured
    std::string x86_64SHA256;
    std::string arm64SHA256;  // empty: arm64 is unsupported

    // The values this program was built with.
    static EngineArchiveSettings compiled();
};

struct OpenCodeArtifact {
    std::string architecture;  // "x86_64" or "arm64"
    std::string fileName;
    std::string sha256;
    std::string url;  // empty when no archive base was configured

    // `machine` defaults to the kernel's machine name; "aarch64" is read as "arm64". Throws
    // unsupportedArchitecture for anything else and for arm64 without its digest setting.
    static OpenCodeArtifact current(const std::optional<std::string>& machine = std::nullopt,
                                    const EngineArchiveSettings& settings = EngineArchiveSettings::compiled());

    bool operator==(const OpenCodeArtifact& other) const {
        return architecture == other.architecture && fileName == other.fileName && sha256 == other.sha256;
    }
};

// What the install left in the version folder, to tell a damaged engine file from the one
// that passed the smoke test.
struct EngineFileRecord {
    std::uintmax_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::string sha256;

    // Stats and hashes `file`; throws std::filesystem::filesystem_error naming it.
    static EngineFileRecord of(const std::filesystem::path& file);
    bool operator==(const EngineFileRecord&) const = default;
};

struct EngineManifest {
    std::string product;
    std::string version;
    std::string architecture;
    std::string sha256;
    Date installedAt;
    // Absent in manifests written before installs recorded it.
    std::optional<EngineFileRecord> executable;

    boost::json::value toJSON() const;
    // All five keys required; nothing for anything else.
    static std::optional<EngineManifest> decode(const boost::json::value& value);
};

enum class EngineIntegrity { intact, unrecorded, damaged };

// One look at the installed engine, taken while no install switches it.
struct EngineState {
    // A "current" entry exists: an engine was installed, whole or not.
    bool installed = false;
    // "opencode" inside "current" when it is an executable regular file.
    std::optional<std::filesystem::path> executable;
    // Damaged whenever the manifest, the file or its execute bit is missing or wrong.
    EngineIntegrity integrity = EngineIntegrity::damaged;
    std::optional<EngineManifest> manifest;

    // Installed, executable and not damaged.
    bool ready() const { return executable && integrity != EngineIntegrity::damaged; }
};

class EngineManager {
public:
    static constexpr std::string_view overrideVariable = "WLFT_OPENCODE_PATH";
    static constexpr std::string_view kDamagedEngine =
        "The managed OpenCode engine is damaged. Run `wlft engine repair`.";
    // The archive is about 60 MB; a slow line still gets a quarter of an hour.
    static constexpr WebDownloadLimits kArchiveDownloadLimits{std::chrono::seconds(20), std::chrono::seconds(30),
                                                              std::chrono::seconds(900)};
    static constexpr std::uint64_t kMaximumArchiveBytes = std::uint64_t{256} << 20;

    // Called with the name of each install step as it is reached; tests end the process there.
    using StepHook = std::function<void(std::string_view step)>;

    // `runner` must outlive the manager.
    EngineManager(WayloftPaths paths, CommandRunning& runner, WebDownloadLimits downloadLimits = kArchiveDownloadLimits)
        : paths_(std::move(paths)), runner_(runner), downloadLimits_(downloadLimits) {}

    const WayloftPaths& paths() const { return paths_; }

    // The installed engine as it is now, read under the engine root's shared lock so that a
    // concurrent install or removal is seen before or after, never halfway.
    EngineState state() const;

    // A non-empty override as given (made absolute, never checked); else the installed
    // engine when it is executable; else nothing. Without an argument WLFT_OPENCODE_PATH is read.
    std::optional<std::filesystem::path> executable() const;
    std::optional<std::filesystem::path> executable(const std::optional<std::string>& override) const;
    // The override, or the installed engine unless it is damaged; nothing otherwise.
    std::optional<std::filesystem::path> readyExecutable(const std::optional<std::string>& override) const;
    // The same for a look already taken.
    static std::optional<std::filesystem::path> readyExecutable(const std::optional<std::string>& override,
                                                                const EngineState& installed);
    // What a launch runs: throws missingEngine when no engine was installed, and commandFailed
    // with kDamagedEngine when the installed one is not whole or no longer runs.
    std::filesystem::path launchExecutable(const std::optional<std::string>& override) const;
    // The installed engine file against the manifest: size and modification time first, the
    // digest only when they differ. A missing or unreadable manifest or file, or a file that
    // may not be executed, is damage.
    EngineIntegrity integrity() const { return state().integrity; }
    // The active engine's manifest; nothing when missing or unreadable.
    std::optional<EngineManifest> manifest() const { return state().manifest; }
    // Under the install lock: moves the whole engine root aside in one rename, then deletes it.
    // Nothing installed is no error.
    void remove() const;
    // Downloads, proves, unpacks and smoke-tests the artifact into a stage, builds the version
    // folder there, then switches it in with one exchange of folders, so the old engine or the
    // new one is whole at every moment; the old one goes with the stage. Runs under
    // installLock(), so stage folders and temporary links found at the start belong to installs
    // that died; they are removed.
    void install(const OpenCodeArtifact& artifact) const;
    void install() const { install(OpenCodeArtifact::current()); }

    // Held by an install or a removal from start to end, beside the engine root so a removal
    // leaves it.
    std::filesystem::path installLock() const;
    // What a launch clears away: the stages, links and removed roots of installs and removals
    // that died, when the install lock is free at once; nothing while one runs. Never fails.
    void removeAbandoned() const noexcept;

    void setStepHook(StepHook hook) { stepHook_ = std::move(hook); }

private:
    void removeStaleTransients() const;
    void installFromStage(const OpenCodeArtifact& artifact, const std::filesystem::path& stage) const;
    void download(const OpenCodeArtifact& artifact, const std::filesystem::path& archive) const;
    void switchTo(const std::filesystem::path& built) const;
    void step(std::string_view name) const {
        if (stepHook_) stepHook_(name);
    }
    static std::filesystem::path locateBinary(const std::filesystem::path& payload);

    WayloftPaths paths_;
    CommandRunning& runner_;
    WebDownloadLimits downloadLimits_;
    StepHook stepHook_;
};

}  // namespace wayloft
