#pragma once
// The managed copy of the pinned engine: its status, an all-or-nothing install, removal.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agent_runtime/agent_runtime_release.hpp"
#include "core/agent_runtime/agent_runtime_status.hpp"
#include "core/agent_runtime/managed_agent_runtime_layout.hpp"
#include "core/agent_runtime/runtime_file_manager.hpp"

namespace corvane {

struct AgentRuntimeManager {
    // A download past this is refused: the engine archive is far smaller.
    static constexpr std::uint64_t maxArchiveBytes = 512ull * 1024 * 1024;
    // Only the tail of a failing tool's output reaches the error.
    static constexpr std::size_t toolOutputTailBytes = 4096;
    // Longer than this the manifest is no manifest of ours.
    static constexpr std::size_t maxManifestBytes = 1024 * 1024;

    ManagedAgentRuntimeLayout layout;
    AgentRuntimeRelease release;
    std::string architecture;
    // No byte for this long ends the download.
    std::chrono::seconds downloadIdleTimeout{60};

    std::filesystem::path manifestURL() const { return layout.root / AgentRuntimeManifest::fileName; }

    // "x86_64" or "arm64": what this program was built for.
    static std::string currentArchitecture();

    // Never throws.
    AgentRuntimeStatus status(const RuntimeFileManager& fileManager = RuntimeFileManager::standard()) const;
    // The manifest of the runtime that is ready afterwards. A ready runtime is returned as it is,
    // without any download. Throws AgentRuntimeManagerError or the file error of a step.
    AgentRuntimeManifest install(const RuntimeFileManager& fileManager = RuntimeFileManager::standard()) const;
    // Deletes the root; a missing root is no error.
    void remove(const RuntimeFileManager& fileManager = RuntimeFileManager::standard()) const;

    // Lower-case hex SHA-256 of the whole file, read through one mapping. Throws files::FileError.
    static std::string sha256(const std::filesystem::path& file);
    // Runs a tool with PATH=/usr/bin:/bin alone, its output to a private log that is always
    // deleted; a status other than 0 throws extractionFailed with the log's last 4096 bytes.
    static void run(const std::string& tool, const std::vector<std::string>& arguments);
};

}  // namespace corvane
