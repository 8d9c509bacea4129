#pragma once
// Where the managed engine and its profile live.
#include <filesystem>

namespace corvane {

struct ManagedAgentRuntimeLayout {
    // The directory that holds the engine executable.
    std::filesystem::path root;
    // The engine's profile: its plug-in, shell wrapper, configuration, data, cache and state.
    std::filesystem::path configDirectory;

    std::filesystem::path engineExecutable() const { return root / "opencode"; }

    // ~/.corvane/runtime-opencode and ~/.corvane/ziroz-adava
    static ManagedAgentRuntimeLayout standard(const std::filesystem::path& home);

    bool operator==(const ManagedAgentRuntimeLayout&) const = default;
};

}  // namespace corvane
