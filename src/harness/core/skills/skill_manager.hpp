#pragma once
// The skill library (one folder per installed user skill) and its layout for the engine:
// the behaviour pack's skills always, user skills linked whole (full) or exposed as one
// command stub each (lean).
#include "harness/core/context_profile.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/skills/skill_import.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

struct InstalledSkill {
    std::string name;
    std::string path;

    boost::json::value toJSON() const;
    bool operator==(const InstalledSkill&) const = default;
};

class WayloftSkillManager {
public:
    using BundledSkills = std::function<std::optional<std::filesystem::path>()>;

    // Without a source the behaviour pack's skills come from the core resource bundle,
    // looked up only when materialising.
    explicit WayloftSkillManager(WayloftPaths paths, BundledSkills bundledSkills = nullptr);

    // The command stub that asks the model to load a user skill on demand.
    static std::string commandStub(std::string_view name);

    // Sorted by name; an absent library gives none. Throws when the library cannot be listed.
    std::vector<InstalledSkill> installedSkills() const;

    // Rebuilds T (`destination`, by default the standing engine skills folder) from nothing.
    // Lean stubs go to T's sibling "commands" and an existing stub is never rewritten.
    // Throws the first file-system error; T keeps what was laid out before it.
    void materializeForOpenCode(const std::optional<std::filesystem::path>& destination,
                                WayloftContextProfile profile) const;

    // The engine reads the standing skills folder beside every launch's own projection, so a
    // skill there that a projection lays out (a behaviour-pack skill or a library skill) would
    // reach it twice. Removes those entries; a skill of another name stays. Best effort.
    void withdrawStandingDuplicates() const;

    // The skill folders directly in `directory`, in listing order: not hidden, a folder
    // itself (links not followed), holding a "SKILL.md". Throws when it cannot be listed.
    std::vector<std::filesystem::path> skillDirectories(const std::filesystem::path& directory) const;

    // The folders a source's skills come from: the home's, then the repository's.
    std::vector<std::filesystem::path> sourceRoots(SkillSource source, const std::filesystem::path& repository) const;
    // Copies the portable skills of `source` into the library through a hidden staging
    // folder; a later root wins per name, an existing skill is kept unless `replace`. A
    // refused skill, one past the import's or the library's cap too, is an issue of the report,
    // not an error; file-system errors are thrown.
    SkillImportReport importSkills(SkillSource source, const std::filesystem::path& repository, bool replace) const;

private:
    // The first check a skill folder fails, as its issue text; nothing when it is portable.
    static std::optional<std::string> portabilityIssue(const std::filesystem::path& directory,
                                                       std::string_view expectedName);

    WayloftPaths paths_;
    BundledSkills bundledSkills_;
};

}  // namespace wayloft
