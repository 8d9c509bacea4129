#pragma once
// The harness's own pinned copy of the OpenCode engine: downloaded, proved against its digest,
// smoke-tested and installed under "engines/opencode", with a "current" link to it.
#include "harness/core/date.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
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

class EngineManager {
public:
    static constexpr std::string_view overrideVariable = "WLFT_OPENCODE_PATH";
    static constexpr std::string_view kDamagedEngine =
        "The managed OpenCode engine is damaged. Run `wlft engine repair`.";

    // `runner` must outlive the manager.
    EngineManager(WayloftPaths paths, CommandRunning& runner) : paths_(std::move(paths)), runner_(runner) {}

    const WayloftPaths& paths() const { return paths_; }

    // A non-empty override as given (made absolute, never checked); else the installed
    // engine when it is executable; else nothing. Without an argument WLFT_OPENCODE_PATH is read.
    std::optional<std::filesystem::path> executable() const;
    std::optional<std::filesystem::path> executable(const std::optional<std::string>& override) const;
    // The override, or the installed engine unless it is damaged; nothing otherwise.
    std::optional<std::filesystem::path> readyExecutable(const std::optional<std::string>& override) const;
    // What a launch runs: throws missingEngine without an engine, and commandFailed with
    // kDamagedEngine when the installed one no longer matches its install.
    std::filesystem::path launchExecutable(const std::optional<std::string>& override) const;
    // The installed engine file against the manifest: size and modification time first, the
    // digest only when they differ. A missing or unreadable manifest or file is damage.
    EngineIntegrity integrity() const;
    // The active engine's manifest; nothing when missing or unreadable.
    std::optional<EngineManifest> manifest() const;
    // Deletes the whole engine root; nothing installed is no error.
    void remove() const;
    // Downloads, proves, unpacks, smoke-tests and installs the artifact, then points "current"
    // at it. The stage goes on every path; a failure before the version folder is touched
    // leaves an installed engine as it was. Runs under installLock(), so stage folders and
    // temporary links found at the start belong to installs that died; they are removed.
    void install(const OpenCodeArtifact& artifact) const;
    void install() const { install(OpenCodeArtifact::current()); }

    // Held by an install from start to end, beside the engine root so a removal leaves it.
    std::filesystem::path installLock() const;

private:
    void removeStaleTransients() const;
    void installFromStage(const OpenCodeArtifact& artifact, const std::filesystem::path& stage) const;
    static std::filesystem::path locateBinary(const std::filesystem::path& payload);

    WayloftPaths paths_;
    CommandRunning& runner_;
};

}  // namespace wayloft
