/*
 * Writes a managed engine runtime into a home in the form the launcher accepts as ready: the
 * engine file, made executable by its owner, and a manifest beside it naming the pinned release
 * for this machine's architecture and the engine file's digest.
 */
#include "support/ready_runtime.hpp"

#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "support/file_text.hpp"

namespace corvane::testing {

void installReadyRuntime(const std::filesystem::path& home, const std::string& engine) {
    const auto layout = ManagedAgentRuntimeLayout::standard(home);
    writeRaw(layout.engineExecutable(), engine);
    std::filesystem::permissions(layout.engineExecutable(), std::filesystem::perms::owner_all);
    const auto architecture = AgentRuntimeManager::currentArchitecture();
    AgentRuntimeManifest manifest;
    manifest.engine = "opencode";
    manifest.engineVersion = AgentRuntimeRelease::pinned().engineVersion;
    manifest.architecture = architecture;
    manifest.archiveSHA256 = AgentRuntimeRelease::pinned().archives.at(architecture).sha256;
    // The digest is taken from the file just written, so it matches the engine as installed;
    // rewriting the engine afterwards would leave the manifest stale.
    manifest.executableSHA256 = AgentRuntimeManager::sha256(layout.engineExecutable());
    manifest.installedAt = dates::fromSecondsSinceReferenceDate(794000000);
    writeRaw(layout.root / AgentRuntimeManifest::fileName, manifest.encoded());
}

}  // namespace corvane::testing
