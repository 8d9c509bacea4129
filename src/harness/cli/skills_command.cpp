// `wlft skills list|path|import`: the harness skill library, where it is, and bringing in
// the skills of other coding agents.
#include "harness/cli/main.hpp"

#include "harness/core/error.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "harness/core/unicode.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <iostream>

namespace wayloft {
namespace {

constexpr std::string_view kSkillsUsage =
    "Usage: wlft skills list|path|import codex|claude|all [--replace] [--dir <repo>] [--json]";
constexpr std::string_view kImportUsage =
    "Usage: wlft skills import codex|claude|all [--replace] [--dir <repo>] [--json]";

// Matching ignores ASCII case, and "claude-code" is an alias for claude. "all" expands to every
// entry of kAllSkillSources, in that array's order. The error quotes the text as typed.
std::vector<SkillSource> selectedSources(const std::string& text) {
    const std::string lower = unicode::asciiLowercased(text);
    if (lower == "codex") return {SkillSource::codex};
    if (lower == "claude" || lower == "claude-code") return {SkillSource::claude};
    if (lower == "all") return {std::begin(kAllSkillSources), std::end(kAllSkillSources)};
    throw WayloftError::commandFailed("Unknown skill source '" + text + "'. Expected codex, claude, or all.");
}

// JSON output is always an array, even an empty one. Text output prints a message when nothing is
// installed, and otherwise one name-tab-path line per skill.
void list(const WayloftSkillManager& manager, bool json) {
    const auto skills = manager.installedSkills();
    if (json) {
        boost::json::array array;
        for (const auto& skill : skills) array.push_back(skill.toJSON());
        Main::printEncoded(boost::json::value(std::move(array)));
        return;
    }
    if (skills.empty()) {
        std::cout << "No Wayloft skills installed.\n";
        return;
    }
    for (const auto& skill : skills) std::cout << skill.name << '\t' << skill.path << '\n';
}

void importSkills(const Arguments& arguments, const WayloftPaths& paths, const WayloftSkillManager& manager,
                  bool json) {
    // --from wins. Otherwise the word after "import" counts only if it does not start with a dash,
    // so `skills import --json` ends in the import usage error.
    std::optional<std::string> sourceText = Main::option("--from", arguments);
    if (!sourceText && arguments.size() > 1 && !arguments[1].starts_with("-")) sourceText = arguments[1];
    if (!sourceText) throw WayloftError::commandFailed(std::string(kImportUsage));
    // The source text is resolved before the repository path, so an unknown source fails before
    // anything is read or imported.
    const auto sources = selectedSources(*sourceText);

    // --dir, or else the working directory, is standardized before being handed to each import.
    std::filesystem::path repository = std::filesystem::current_path();
    if (auto dir = Main::option("--dir", arguments)) repository = *dir;
    repository = standardizedPath(repository);
    const bool replace = Main::contains(arguments, "--replace");

    // A failing source stops here; the sources before it stay imported.
    std::vector<SkillImportReport> reports;
    for (auto source : sources) reports.push_back(manager.importSkills(source, repository, replace));
    // Every launch lays the library out in its own projection; a copy in the standing engine
    // folder would reach the engine a second time.
    manager.withdrawStandingDuplicates();

    // Reports are in source order, one per selected source.
    if (json) {
        boost::json::array array;
        for (const auto& report : reports) array.push_back(report.toJSON());
        Main::printEncoded(boost::json::value(std::move(array)));
        return;
    }
    for (const auto& report : reports) {
        std::cout << rawValue(report.source) << ": " << report.importedCount() << " imported, "
                  << report.replacedCount() << " replaced, " << report.skippedCount() << " existing\n";
        for (const auto& issue : report.issues)
            std::cout << "  skipped " << issue.sourcePath << ": " << issue.reason << '\n';
    }
    // Text output ends with the library location, so the user can find what was imported.
    std::cout << "Wayloft skill library: " << paths.skills().string() << '\n';
}

}  // namespace

void Main::skills(const Arguments& arguments, const WayloftPaths& paths) {
    const WayloftSkillManager manager(paths);
    const bool json = contains(arguments, "--json");
    // --json is read first, but an empty argument list still fails before any word is looked at.
    if (arguments.empty()) throw WayloftError::commandFailed(std::string(kSkillsUsage));
    const std::string& word = arguments[0];
    // list returns void, so `return list(...)` simply ends the method after listing.
    if (word == "list") return list(manager, json);
    if (word == "path") {
        // The JSON form is an object with a single "skills" member holding the library path.
        if (json) printEncoded(boost::json::value(boost::json::object{{"skills", paths.skills().string()}}));
        else std::cout << paths.skills().string() << '\n';
        return;
    }
    if (word == "import") return importSkills(arguments, paths, manager, json);
    throw WayloftError::commandFailed(std::string(kSkillsUsage));
}

}  // namespace wayloft
