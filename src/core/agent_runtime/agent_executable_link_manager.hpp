#pragma once
// The two launcher links in ~/.corvane/bin: "corvane-agent" (what Xcode starts) and
// "corvane" (how the launcher finds the command line).
#include <filesystem>
#include <string>

#include "core/agent_runtime/runtime_file_manager.hpp"

namespace corvane {

struct AgentExecutableLinkManager {
    struct LinkStatus {
        enum class Kind { ready, staleTarget, missing };
        Kind kind = Kind::missing;
        // staleTarget only: where the link leads, resolved and standardised.
        std::string path;

        static LinkStatus ready() { return {Kind::ready, {}}; }
        static LinkStatus staleTarget(std::string path) { return {Kind::staleTarget, std::move(path)}; }
        static LinkStatus missing() { return {}; }
        bool operator==(const LinkStatus&) const = default;
    };

    std::filesystem::path binDirectory;

    std::filesystem::path launcherURL() const { return binDirectory / "corvane-agent"; }
    std::filesystem::path cliURL() const { return binDirectory / "corvane"; }

    // Never fails: anything that is not a readable symbolic link is missing.
    LinkStatus launcherStatus(const std::filesystem::path& expectedSource) const;
    LinkStatus linkStatus(const std::filesystem::path& link, const std::filesystem::path& expectedSource) const;

    // The launcher link first, then the command-line link; the first failure is thrown and a
    // failed second link leaves the first in place.
    void install(const std::filesystem::path& launcherSource, const std::filesystem::path& cliSource) const;
    // An absolute link to the standardised source, made under a temporary name; the old
    // destination is deleted and the link renamed over it. Throws AgentRuntimeManagerError for a
    // source that is not executable or that is the destination itself, else the file error.
    void installLink(const std::filesystem::path& source, const std::filesystem::path& destination) const;
    // Deletes both links where anything is at their paths, a dangling link too.
    void remove(const RuntimeFileManager& fileManager = RuntimeFileManager::standard()) const;

    // Absolute, without "." and ".." components; links on the way are not resolved.
    static std::filesystem::path standardized(const std::filesystem::path& path);
};

}  // namespace corvane
