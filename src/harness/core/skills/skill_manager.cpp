/*
 * Lists, lays out and prunes the skill library kept under the harness paths. Every listing goes
 * through skillDirectories, which keeps visible real folders that hold a SKILL.md. installedSkills
 * reports the library sorted by name. materializeForOpenCode wipes a target folder and refills it:
 * copies of the behaviour pack's skills, then either an absolute link per user skill (full
 * profile) or a command stub per user skill in the sibling "commands" folder.
 * withdrawStandingDuplicates removes from the standing engine folder each entry whose name such a
 * projection would lay out. The pack's location comes from bundledSkills_, asked anew on each
 * call.
 */
#include "harness/core/skills/skill_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/pack/behavior_pack.hpp"
#include "harness/core/skills/skill_tree.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <set>
#include <system_error>

namespace wayloft {
namespace {

namespace fs = std::filesystem;

// substr clips to the text's length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

boost::json::value InstalledSkill::toJSON() const { return boost::json::object{{"name", name}, {"path", path}}; }

WayloftSkillManager::WayloftSkillManager(WayloftPaths paths, BundledSkills bundledSkills)
    : paths_(std::move(paths)), bundledSkills_(std::move(bundledSkills)) {
    // An empty callable is replaced here, so later calls invoke bundledSkills_ without checking it
    // first.
    if (!bundledSkills_) bundledSkills_ = [] { return WayloftBehaviorPack::bundledSkills(); };
}

std::string WayloftSkillManager::commandStub(std::string_view name) {
    return "Load the exact Wayloft skill " + std::string(name) +
           " with skill_load, follow its instructions and resolve its assets against the returned base directory. "
           "User arguments: $ARGUMENTS\n";
}

std::vector<fs::path> WayloftSkillManager::skillDirectories(const fs::path& directory) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // Names starting with a dot are dropped before any status is read, so hidden entries never
        // count as skills.
        if (entry.path().filename().string().starts_with(".")) continue;
        // is_directory follows links, so the symlink test is what keeps a link to a folder out.
        if (!entry.is_directory() || entry.is_symlink()) continue;
        // With the error code, an unreadable path counts as having no SKILL.md instead of
        // throwing.
        std::error_code unreadable;
        // A SKILL.md that is a link counts when its target exists.
        if (fs::exists(entry.path() / "SKILL.md", unreadable)) found.push_back(entry.path());
    }
    return found;
}

std::vector<InstalledSkill> WayloftSkillManager::installedSkills() const {
    std::vector<InstalledSkill> skills;
    // skillDirectories throws on a missing folder, so an absent library is answered here with an
    // empty list.
    if (!fs::exists(paths_.skills())) return skills;
    for (const auto& directory : skillDirectories(paths_.skills()))
        skills.push_back({directory.filename().string(), directory.string()});
    // Directory listing order is unspecified; sorting by name makes the result stable across runs.
    std::stable_sort(skills.begin(), skills.end(),
                     [](const InstalledSkill& a, const InstalledSkill& b) { return a.name < b.name; });
    return skills;
}

void WayloftSkillManager::materializeForOpenCode(const std::optional<fs::path>& destination,
                                                 WayloftContextProfile profile) const {
    const fs::path target = destination ? *destination : paths_.openCodeSkills();
    // The library must exist before the skillDirectories call below, which throws on a missing
    // folder.
    createPrivateDirectories(paths_.skills());
    // remove_all takes a link at T away without touching what it points to.
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
    createPrivateDirectories(target);

    if (auto pack = bundledSkills_(); pack && fs::is_directory(*pack))
        for (const auto& skill : skillDirectories(*pack)) copySkillTree(skill, target / skill.filename());

    // The stubs live beside T, e.g. /x/skills gives /x/commands, so the wipe of T above never
    // reaches them and earlier stubs persist.
    const fs::path commands = target.parent_path() / "commands";
    for (const auto& skill : skillDirectories(paths_.skills())) {
        const std::string name = skill.filename().string();
        // Library folders carrying the reserved prefix are never projected, in either profile.
        if (startsWith(name, WayloftBehaviorPack::reservedSkillPrefix)) continue;
        if (profile == WayloftContextProfile::full) {
            // Linked, not copied: the engine follows the link, and a launch costs no copy of
            // the library. The link is absolute so the projection may sit anywhere.
            fs::create_directory_symlink(standardizedPath(skill), target / name);
            continue;
        }
        // Created only once a lean stub is actually needed.
        createPrivateDirectories(commands);
        const fs::path stub = commands / (name + ".md");
        // symlink_status also sees a dangling link, which is left alone like an existing stub.
        if (fs::exists(fs::symlink_status(stub))) continue;
        writeFileAtomically(stub, commandStub(name), 0600);
    }
}

void WayloftSkillManager::withdrawStandingDuplicates() const {
    const fs::path standing = paths_.openCodeSkills();
    std::error_code error;
    // symlink_status makes a link at the standing path count as no folder, so nothing is removed
    // through it; a status error also returns.
    if (!fs::is_directory(fs::symlink_status(standing, error))) return;
    // The same names materializeForOpenCode would lay out: every pack skill plus each library
    // skill without the reserved prefix.
    std::set<std::string> projected;
    try {
        if (auto pack = bundledSkills_(); pack && fs::is_directory(*pack))
            for (const auto& skill : skillDirectories(*pack)) projected.insert(skill.filename().string());
        if (fs::is_directory(paths_.skills()))
            for (const auto& skill : skillDirectories(paths_.skills())) {
                const std::string name = skill.filename().string();
                if (!startsWith(name, WayloftBehaviorPack::reservedSkillPrefix)) projected.insert(name);
            }
    } catch (const std::exception&) {
        // A library that cannot be listed fails the projection itself, with its own message.
    }
    // The error code ends the walk quietly at the first listing failure instead of throwing.
    for (fs::directory_iterator entries(standing, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        // Matched by name only; removal errors are ignored so one stuck entry does not stop the
        // rest.
        if (!projected.contains(entries->path().filename().string())) continue;
        std::error_code ignored;
        fs::remove_all(entries->path(), ignored);
    }
}

}  // namespace wayloft
