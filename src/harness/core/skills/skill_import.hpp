#pragma once
// Portable skills of other coding agents (Codex-style and Claude Code folders, in the home
// and in a repository) and the report of bringing them into the harness's skill library.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

enum class SkillSource { codex, claude };

// What a skill may weigh before it is refused: its SKILL.md, all its files' apparent sizes
// together (a sparse file counts at its full length) and its entries, folders and links
// included. Sizes come from the file system; no file is read to learn them.
inline constexpr std::uintmax_t kMaximumSkillFileBytes = 1 << 20;
inline constexpr std::uintmax_t kMaximumSkillBytes = 64 << 20;
inline constexpr std::size_t kMaximumSkillEntries = 2000;
// What the skills of one import and the whole library may weigh together, measured the same way.
inline constexpr std::uintmax_t kMaximumImportBytes = std::uintmax_t{256} << 20;
inline constexpr std::uintmax_t kMaximumLibraryBytes = std::uintmax_t{512} << 20;

inline constexpr SkillSource kAllSkillSources[] = {SkillSource::codex, SkillSource::claude};

std::string_view rawValue(SkillSource source);
std::optional<SkillSource> skillSourceFrom(std::string_view raw);

// What a SKILL.md's front matter says: the value of the first "name" and "description" lines
// between its opening and closing "---" lines, read as a plain line scan (not YAML). Nothing
// when the text has no front matter.
struct SkillFrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;

    bool operator==(const SkillFrontMatter&) const = default;
};
std::optional<SkillFrontMatter> readSkillFrontMatter(std::string_view text);

// The first check a SKILL.md text fails for a skill folder named `expectedName`, as the issue
// text of an import: not UTF-8, no front matter, no name, another name, no description.
std::optional<std::string> skillFileIssue(std::string_view text, std::string_view expectedName);

enum class SkillImportDisposition { imported, replaced, skippedExisting };

std::string_view rawValue(SkillImportDisposition disposition);

struct SkillImportItem {
    std::string name;
    SkillSource source = SkillSource::codex;
    std::string sourcePath;
    std::string destinationPath;
    SkillImportDisposition disposition = SkillImportDisposition::imported;

    boost::json::value toJSON() const;
    bool operator==(const SkillImportItem&) const = default;
};

struct SkillImportIssue {
    SkillSource source = SkillSource::codex;
    std::string sourcePath;
    std::string reason;

    boost::json::value toJSON() const;
    bool operator==(const SkillImportIssue&) const = default;
};

struct SkillImportReport {
    SkillSource source = SkillSource::codex;
    std::vector<std::string> scannedRoots;
    std::vector<SkillImportItem> items;
    std::vector<SkillImportIssue> issues;

    std::size_t importedCount() const { return count(SkillImportDisposition::imported); }
    std::size_t replacedCount() const { return count(SkillImportDisposition::replaced); }
    std::size_t skippedCount() const { return count(SkillImportDisposition::skippedExisting); }

    boost::json::value toJSON() const;
    bool operator==(const SkillImportReport&) const = default;

private:
    std::size_t count(SkillImportDisposition disposition) const;
};

}  // namespace wayloft
