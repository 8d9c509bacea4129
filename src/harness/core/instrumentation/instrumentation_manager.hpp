#pragma once
// The ZAVAVAD and Waypoint index scripts the harness places into a repository, owned through
// "scripts/wayloft/instrumentation.json": every file it created, with its SHA-256, so that
// removal deletes exactly what the harness wrote and nobody changed since.
#include "harness/core/process_runner.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wayloft {

class ResourceBundle;

enum class WayloftInstrumentationState { installedArmed, installedUnarmed, missing };

std::string_view rawValue(WayloftInstrumentationState state);
std::optional<WayloftInstrumentationState> instrumentationStateFrom(std::string_view raw);

class WayloftInstrumentationManager {
public:
    static constexpr std::string_view ownershipPath = "scripts/wayloft/instrumentation.json";
    static constexpr std::string_view gateMarker = "almanac-gate";

    // `bundle` stands in for the process's own core resource bundle.
    explicit WayloftInstrumentationManager(CommandRunning& runner, const ResourceBundle* bundle = nullptr);

    // Proves that an install could go ahead without touching anything the harness does not
    // own; writes nothing. Throws the conflict text, the outside-hook text or the missing
    // resources text.
    void preflight(const std::filesystem::path& repository) const;
    // Preflight, then the scripts, the two generated documents and the pre-commit gate;
    // receipt entries are only ever added. Returns the state afterwards.
    WayloftInstrumentationState install(const std::filesystem::path& repository) const;
    // Never fails: every problem reads as unarmed or missing.
    WayloftInstrumentationState status(const std::filesystem::path& repository) const;
    // Deletes the owned files whose content still matches the receipt, all verified before
    // the first deletion; keeps the receipt, "config.sh" and the generated documents.
    void remove(const std::filesystem::path& repository) const;

    // The pre-commit hook git would run for `repository`: "core.hooksPath" when set (a
    // relative value against the repository), else "hooks/pre-commit" in the git folder.
    std::optional<std::filesystem::path> resolvedHook(const std::filesystem::path& repository) const;

    // Path of `url` relative to the repository with links resolved in the part that exists;
    // nothing for the root itself or anything outside it.
    static std::optional<std::string> relativePath(const std::filesystem::path& url,
                                                    const std::filesystem::path& repository);
    // Fails with the conflict text naming the first symbolic link between `target` (built by
    // appending to `repository`) and the repository; the repository itself is never examined.
    static void rejectSymlinkComponents(const std::filesystem::path& target, const std::filesystem::path& repository);

    static std::string conflictText(std::string_view path);

private:
    using Files = std::map<std::string, std::string>;
    // (resource file, repository path) in install order.
    using Resources = std::vector<std::pair<std::filesystem::path, std::string>>;

    Files ownership(const std::filesystem::path& repository) const;
    Resources resources() const;
    void writeOwnership(const std::filesystem::path& repository, const Files& files, bool pretty) const;

    CommandRunning& runner_;
    const ResourceBundle* bundle_;
};

}  // namespace wayloft
