#pragma once
// Where every harness file lives. Pure: building one reads the environment once, and no
// accessor touches the file system.
#include <filesystem>
#include <optional>

namespace wayloft {

class WayloftPaths {
public:
    // An explicit home is used exactly as given; else a non-empty WLFT_HOME (made absolute
    // and standardised, neither trimmed nor "~"-expanded); else the user's home directory.
    explicit WayloftPaths(std::optional<std::filesystem::path> home = std::nullopt);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path root() const { return home_ / ".wayloft"; }
    std::filesystem::path config() const { return root() / "config"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::filesystem::path cache() const { return root() / "cache"; }
    std::filesystem::path sessions() const { return root() / "sessions"; }
    std::filesystem::path versions() const { return root() / "versions"; }
    std::filesystem::path activeVersion() const { return root() / "current"; }
    std::filesystem::path bin() const { return root() / "bin"; }
    std::filesystem::path stableExecutable() const { return root() / "bin/wlft"; }
    std::filesystem::path distributionState() const { return root() / "distribution.json"; }
    std::filesystem::path distributionLock() const { return root() / "distribution.lock"; }
    std::filesystem::path engines() const { return root() / "engines/opencode"; }
    std::filesystem::path activeEngine() const { return engines() / "current"; }
    std::filesystem::path tutorConfiguration() const { return config() / "tutor.json"; }
    std::filesystem::path identity() const { return root() / "identity.json"; }
    std::filesystem::path skills() const { return root() / "skills"; }
    std::filesystem::path openCodeConfig() const { return config() / "opencode"; }
    std::filesystem::path openCodeSkills() const { return openCodeConfig() / "skills"; }
    std::filesystem::path currentSessionLease() const { return sessions() / "current.json"; }
    std::filesystem::path userExecutable() const { return home_ / ".local/bin/wlft"; }
    std::filesystem::path corvaneStable() const { return home_ / ".corvane/bin/corvane"; }
    std::filesystem::path legacyCorvane() const { return home_ / ".local/bin/corvane"; }
    // Kept for the candidate list; never present on this platform.
    static std::filesystem::path corvaneAppHelper() {
        return "/Applications/Corvane.app/Contents/Helpers/corvane";
    }

private:
    std::filesystem::path home_;
};

// A path made absolute against the current directory with "." and ".." removed and no
// trailing separator; symbolic links are not resolved.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

}  // namespace wayloft
