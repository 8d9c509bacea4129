#pragma once
// What the harness adds to an engine: seven command prompts, the working rules, the
// terminal-interface settings, the cockpit plug-in and the pack's plug-ins and skills from
// the core resource bundle.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wayloft {

class ResourceBundle;

struct WayloftBehaviorPack {
    WayloftBehaviorPack() = delete;

    // Skill names that begin with this belong to the pack.
    static constexpr std::string_view reservedSkillPrefix = "wayloft-";

    struct Prompt {
        std::string_view fileName;
        std::string_view text;  // ends with one line break
    };
    static const Prompt prompts[7];
    static const std::string_view agentsText;

    // "Resources/BehaviorPack/skills" in the core resource bundle; whether it exists is the
    // caller's to find out. Throws when there is no bundle.
    static std::optional<std::filesystem::path> bundledSkills();

    // Fills the engine configuration directory `directory` (made when missing). Meant for a
    // new, empty directory: written files replace older ones, but a copied plug-in never
    // replaces anything, so the install fails on an earlier copy. The bundle is looked up
    // after the prompts are written; `bundle` stands in for the process's own. Fails with
    // the first file-system error, leaving what earlier steps made.
    static void install(const std::filesystem::path& directory, const ResourceBundle* bundle = nullptr);

    // The compact terminal-interface settings for a configuration directory.
    static std::string tuiSettings(const std::filesystem::path& directory);
};

}  // namespace wayloft
