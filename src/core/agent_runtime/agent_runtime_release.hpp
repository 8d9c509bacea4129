#pragma once
// The one engine release the Xcode agent runs, and the archive to fetch per architecture.
#include <map>
#include <string>
#include <string_view>

namespace corvane {

struct AgentRuntimeRelease {
    struct Archive {
        std::string url;
        // SHA-256 of the archive file, 64 lower-case hex digits.
        std::string sha256;
        bool operator==(const Archive&) const = default;
    };

    std::string engineVersion;
    // Keyed by the architecture as AgentRuntimeManager::currentArchitecture spells it.
    std::map<std::string, Archive> archives;

    bool operator==(const AgentRuntimeRelease&) const = default;

    // The pinned release over this build's archive base and digests.
    static const AgentRuntimeRelease& pinned();
    // The pinned version's archives under `baseURL`; an architecture gets one only when the
    // base and its digest are both non-empty.
    static AgentRuntimeRelease pinnedFor(std::string_view baseURL, std::string_view x86_64SHA256,
                                         std::string_view arm64SHA256);
};

inline constexpr const char* pinnedEngineVersion = "1.18.4";

}  // namespace corvane
