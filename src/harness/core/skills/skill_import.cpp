/*
 * Imports skill folders from the Codex or Claude skill roots into the harness's skill library and
 * reports the outcome for each one. importSkills scans the roots in order, runs portabilityIssue
 * on each folder and keeps the last portable folder per name. portabilityIssue checks the name,
 * the size and entry caps, and links that leave the folder, and finally hands the SKILL.md
 * frontmatter to skillFileIssue. Accepted skills are then checked against the per-import and
 * library byte caps, copied into a staging folder and renamed into place.
 */
#include "harness/core/skills/skill_import.hpp"

#include "harness/core/file_reader.hpp"
#include "harness/core/pack/behavior_pack.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "harness/core/skills/skill_tree.hpp"
#include "harness/core/unicode.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace wayloft {
namespace {

// Spaces, tabs and the other space separators, but no line ends.
std::size_t spaceLength(std::string_view text, std::size_t at, bool backwards) {
    // Each entry is the UTF-8 byte sequence of one separator, so the returned length is in bytes:
    // 1 for a space, 2 for U+00A0, 3 for U+3000.
    static constexpr std::string_view separators[] = {
        " ",  "\t", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    for (auto separator : separators) {
        // Backwards, the test is whether the text before `at` ends in a separator, so `at` is one
        // past the character examined.
        if (backwards ? text.substr(0, at).ends_with(separator) : text.substr(at).starts_with(separator))
            return separator.size();
    }
    return 0;
}

std::string_view trimmedSpaces(std::string_view text) {
    std::size_t start = 0, end = text.size();
    // Whole separators are stripped from each end in turn; text made only of separators gives an
    // empty view.
    while (start < end)
        if (auto n = spaceLength(text, start, false)) start += n; else break;
    while (end > start)
        if (auto n = spaceLength(text, end, true)) end -= n; else break;
    return text.substr(start, end - start);
}

// The lines between an opening "---" line and the next one; a CR before an LF belongs to
// the line break.
std::optional<std::vector<std::string_view>> frontmatter(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Lines are split at each LF, and the last piece is kept as a line even when it is empty after
    // a final LF. The views point into `text`, which must outlive the result.
    for (;;) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    auto delimiter = [](std::string_view line) { return unicode::trimmedWhitespace(line) == "---"; };
    // Only the very first line may open the block, with surrounding whitespace allowed. Text that
    // starts otherwise, or never closes the block, has no frontmatter; empty text gives one empty
    // line, which fails this test.
    if (!delimiter(lines.front())) return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (delimiter(lines[i])) return std::vector<std::string_view>(lines.begin() + 1, lines.begin() + i);
    return std::nullopt;
}

// A plain line scan: the first line that begins with "key:" decides, quotes of one kind
// around the value are dropped.
std::optional<std::string> scalarValue(std::string_view key, const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        // Leading spaces are trimmed, so an indented key matches as well. The key must be followed
        // directly by a colon, so "names: x" does not count as "name".
        auto trimmed = trimmedSpaces(line);
        if (!trimmed.starts_with(key) || trimmed.substr(key.size(), 1) != ":") continue;
        auto value = trimmedSpaces(trimmed.substr(key.size() + 1));
        // "name: 'my-skill'" gives my-skill. Mismatched quotes stay as written, and so does a lone
        // quote character.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\'')))
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

bool portableName(std::string_view name) {
    // For example, "pdf-tools" passes, while "pdf--tools", "-pdf", "PDF" and a 65-character name
    // fail. Because a hyphen is never the last character, name[i + 1] is always in range when it
    // is read.
    if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed || (c == '-' && name[i + 1] == '-')) return false;
    }
    return true;
}

bool within(const fs::path& path, const fs::path& root) {
    // Compared as text with a separator appended, so /a/bc is not within /a/b; the root itself
    // counts as within.
    const std::string prefix = root.string() == "/" ? "/" : root.string() + "/";
    return path == root || path.string().starts_with(prefix);
}

// A link inside a skill that reaches past it would hand the engine any file of the user.
bool holdsEscapingLink(const fs::path& directory) {
    const fs::path root = fs::canonical(directory);
    // The throwing iterator is used, so an unreadable folder ends the check with an exception.
    // Links to folders are examined but not descended into.
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        std::error_code error;
        fs::path target = fs::canonical(it->path(), error);
        if (error) {
            // Dangling: judged by its text from its own folder.
            fs::path text = fs::read_symlink(it->path());
            // A relative link text is joined to the link's canonical folder and normalised
            // lexically, so "../x" in a dangling link still counts as leaving.
            target = (text.is_absolute() ? text : fs::canonical(it->path().parent_path()) / text).lexically_normal();
        }
        if (!within(target, root)) return true;
    }
    return false;
}

struct Weight {
    std::uintmax_t bytes = 0;  // apparent sizes: a sparse file counts at its full length
    std::size_t entries = 0;
    bool readable = true;
};

// Walks no further than past `maxBytes` or `maxEntries`: a hostile tree of a million entries or
// a sparse file of a terabyte costs no more than the caps themselves.
Weight weigh(const fs::path& directory, std::uintmax_t maxBytes, std::size_t maxEntries) {
    Weight weight;
    std::error_code error;
    // Error-code forms are used throughout, so a failing step ends the walk with readable set to
    // false.
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        // Entries are counted before links and non-files are skipped, so those count toward the
        // entry cap but never toward bytes. Stopping at either cap leaves readable true.
        if (++weight.entries > maxEntries) return weight;
        if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
        weight.bytes += it->file_size(error);
        if (weight.bytes > maxBytes) return weight;
    }
    weight.readable = !error;
    return weight;
}

// The first cap the skill's tree passes.
std::optional<std::string> weightIssue(const fs::path& directory) {
    // Entries are checked first, then bytes, then readability, so only the first cap passed is
    // reported.
    const Weight weight = weigh(directory, kMaximumSkillBytes, kMaximumSkillEntries);
    if (weight.entries > kMaximumSkillEntries)
        return "Skill has more than " + std::to_string(kMaximumSkillEntries) + " files and folders";
    if (weight.bytes > kMaximumSkillBytes) return "Skill is larger than " + files::sizeText(kMaximumSkillBytes);
    // What cannot be walked cannot be copied either.
    if (!weight.readable) return "Skill folder cannot be read";
    return std::nullopt;
}

// What a skill in the library or on its way there weighs, as far as the library's cap matters.
std::uintmax_t skillBytes(const fs::path& directory) {
    // Uses the library's byte cap instead of the skill's, so a skill large enough to matter to the
    // library is measured until it passes that cap.
    return weigh(directory, kMaximumLibraryBytes, kMaximumSkillEntries).bytes;
}

}  // namespace

// Every source but codex prints as claude.
std::string_view rawValue(SkillSource source) { return source == SkillSource::codex ? "codex" : "claude"; }

std::optional<SkillSource> skillSourceFrom(std::string_view raw) {
    for (auto source : kAllSkillSources)
        if (rawValue(source) == raw) return source;
    return std::nullopt;
}

std::string_view rawValue(SkillImportDisposition disposition) {
    switch (disposition) {
        case SkillImportDisposition::imported: return "imported";
        case SkillImportDisposition::replaced: return "replaced";
        case SkillImportDisposition::skippedExisting: return "skipped_existing";
    }
    // Reached only for a value outside the enumeration.
    return "imported";
}

boost::json::value SkillImportItem::toJSON() const {
    return boost::json::object{{"name", name},
                               {"source", rawValue(source)},
                               {"sourcePath", sourcePath},
                               {"destinationPath", destinationPath},
                               {"disposition", rawValue(disposition)}};
}

boost::json::value SkillImportIssue::toJSON() const {
    return boost::json::object{{"source", rawValue(source)}, {"sourcePath", sourcePath}, {"reason", reason}};
}

boost::json::value SkillImportReport::toJSON() const {
    boost::json::array roots, itemList, issueList;
    for (const auto& root : scannedRoots) roots.emplace_back(root);
    for (const auto& item : items) itemList.push_back(item.toJSON());
    for (const auto& issue : issues) issueList.push_back(issue.toJSON());
    return boost::json::object{{"source", rawValue(source)},
                               {"scannedRoots", std::move(roots)},
                               {"items", std::move(itemList)},
                               {"issues", std::move(issueList)}};
}

std::size_t SkillImportReport::count(SkillImportDisposition disposition) const {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const auto& item) { return item.disposition == disposition; }));
}

std::vector<fs::path> WayloftSkillManager::sourceRoots(SkillSource source, const fs::path& repository) const {
    const fs::path& home = paths_.home();
    // Home roots come before repository roots, and importSkills keeps the last folder it sees per
    // name, so a repository skill overrides a home one of the same name.
    if (source == SkillSource::codex)
        return {home / ".codex/skills", home / ".agents/skills", repository / ".codex/skills",
                repository / ".agents/skills"};
    return {home / ".claude/skills", repository / ".claude/skills"};
}

std::optional<std::string> WayloftSkillManager::portabilityIssue(const fs::path& directory,
                                                                 std::string_view expectedName) {
    // The name checks come first, so a bad name never leads to a walk of the folder.
    if (expectedName.starts_with(WayloftBehaviorPack::reservedSkillPrefix))
        return "Skill name uses the reserved Wayloft built-in namespace";
    if (!portableName(expectedName))
        return "Skill directory name is not portable (expected ^[a-z0-9]+(-[a-z0-9]+)*$, max 64 characters)";
    const std::string tooLarge = "SKILL.md is larger than " + files::sizeText(kMaximumSkillFileBytes);
    std::error_code unsized;
    // A missing SKILL.md leaves its size unknown and passes here; the read below then fails and
    // reports it.
    if (const auto size = fs::file_size(directory / "SKILL.md", unsized); !unsized && size > kMaximumSkillFileBytes)
        return tooLarge;
    if (auto issue = weightIssue(directory)) return issue;
    // Runs after the weight check, which turns an unreadable tree into a reported issue before
    // this throwing walk.
    if (holdsEscapingLink(directory)) return "Skill contains a symbolic link that leaves its directory";
    std::string text;
    try {
        // Capped again while reading: the file may have grown since it was measured.
        text = files::readFile(directory / "SKILL.md", kMaximumSkillFileBytes);
    } catch (const files::FileReadError& error) {
        // A file that grew past the cap while being read gets the same message as one measured too
        // large.
        return error.reason() == files::FileReadError::Reason::tooLarge ? tooLarge : std::string(error.what());
    }
    return skillFileIssue(text, expectedName);
}

std::optional<SkillFrontMatter> readSkillFrontMatter(std::string_view text) {
    auto lines = frontmatter(text);
    if (!lines) return std::nullopt;
    return SkillFrontMatter{scalarValue("name", *lines), scalarValue("description", *lines)};
}

std::optional<std::string> skillFileIssue(std::string_view text, std::string_view expectedName) {
    if (!unicode::isValidUTF8(text)) return "SKILL.md is not readable UTF-8";
    auto read = readSkillFrontMatter(text);
    if (!read) return "SKILL.md is missing YAML frontmatter";
    const auto& name = read->name;
    // The name must be present, non-empty and exactly equal to the folder name. The description
    // need only be present, even if it is empty.
    if (!name || name->empty()) return "SKILL.md frontmatter is missing name";
    if (*name != expectedName)
        return "SKILL.md name '" + *name + "' does not match directory '" + std::string(expectedName) + "'";
    if (!read->description) return "SKILL.md frontmatter is missing description";
    return std::nullopt;
}

SkillImportReport WayloftSkillManager::importSkills(SkillSource source, const fs::path& repository,
                                                    bool replace) const {
    SkillImportReport report;
    report.source = source;
    std::map<std::string, fs::path> candidates;  // the later root wins per name
    for (const auto& root : sourceRoots(source, repository)) {
        report.scannedRoots.push_back(root.string());
        // symlink_status tests the root entry itself without following a link.
        if (!fs::exists(fs::symlink_status(root))) continue;
        for (const auto& directory : skillDirectories(root)) {
            const std::string name = directory.filename().string();
            if (auto issue = portabilityIssue(directory, name))
                report.issues.push_back({source, directory.string(), std::move(*issue)});
            else
                candidates[name] = directory;
        }
    }

    const fs::path library = paths_.skills();
    files::createPrivateDirectories(library);
    std::uintmax_t libraryBytes = 0, importBytes = 0;
    // The library total is measured once, up front, and then kept in step with each import.
    for (const auto& skill : skillDirectories(library)) libraryBytes += skillBytes(skill);
    for (const auto& [name, directory] : candidates) {
        const fs::path destination = library / name;
        const bool existed = fs::exists(fs::symlink_status(destination));
        // Without replace, an existing name is reported as skipped before any size is measured.
        if (existed && !replace) {
            report.items.push_back(
                {name, source, directory.string(), destination.string(), SkillImportDisposition::skippedExisting});
            continue;
        }
        // Skills under their own cap may still pile up: one import and the library are capped too.
        const std::uintmax_t bytes = skillBytes(directory);
        // Only a real folder at the destination is weighed, and its bytes are credited back when
        // it is replaced.
        const std::uintmax_t replaced = existed && fs::is_directory(fs::symlink_status(destination))
                                            ? skillBytes(destination) : 0;
        if (importBytes + bytes > kMaximumImportBytes) {
            report.issues.push_back({source, directory.string(),
                                     "Skills of one import may not be larger than " +
                                         files::sizeText(kMaximumImportBytes) + " together"});
            continue;
        }
        // For example, with a library cap of 100 units, a library of 90, a replaced skill of 20
        // and a new one of 25, 90 - 20 + 25 = 95 fits. std::min keeps the subtraction from going
        // below zero.
        if (libraryBytes - std::min(replaced, libraryBytes) + bytes > kMaximumLibraryBytes) {
            report.issues.push_back({source, directory.string(),
                                     "Skill library would be larger than " + files::sizeText(kMaximumLibraryBytes)});
            continue;
        }
        // Copied aside first, so a concurrent scan sees the skill whole or not at all.
        const fs::path staging = library / (".import-" + Uuid::random().upper());
        try {
            copySkillTree(directory, staging);
            // The old skill is removed only after the copy has succeeded, and then the staging
            // folder takes its name.
            if (existed) fs::remove_all(destination);
            fs::rename(staging, destination);
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            throw;
        }
        // Totals grow only after a successful move, so a skipped skill never counts against later
        // ones.
        importBytes += bytes;
        libraryBytes = libraryBytes - std::min(replaced, libraryBytes) + bytes;
        report.items.push_back({name, source, directory.string(), destination.string(),
                                existed ? SkillImportDisposition::replaced : SkillImportDisposition::imported});
    }
    return report;
}

}  // namespace wayloft
