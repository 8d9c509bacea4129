// Skill import: the source roots, the portability checks and the front-matter scanner, the
// links a skill may hold, and how the library is filled, replaced and left alone.
#include "harness/core/skills/skill_import.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// Builds a SKILL.md whose front matter holds the name and, by default, a description line; `extra`
// replaces that line, e.g. skillText("alpha", "description: codex\n") gives "---\nname:
// alpha\ndescription: codex\n---\nBody\n".
std::string skillText(const std::string& name, const std::string& extra = "description: does things\n") {
    return "---\nname: " + name + "\n" + extra + "---\nBody\n";
}

class SkillImportTest : public ::testing::Test {
protected:
    TempHome home;
    fs::path repository = home.root() / "repo";
    // The manager works on paths rooted at the temp home, and its second argument is a callable
    // that always returns an empty optional path.
    WayloftSkillManager manager{WayloftPaths(home.root()), [] { return std::optional<fs::path>(); }};
    // Imports copy skills into this folder; tests read it back to see what was copied.
    fs::path library() const { return home.root() / ".wayloft/skills"; }

    // Writes root/name/SKILL.md, which also creates the skill's folder.
    void skill(const fs::path& root, const std::string& name, const std::string& text) {
        writeRaw(root / name / "SKILL.md", text);
    }
};

TEST_F(SkillImportTest, PortabilityChecks) {
    const fs::path root = home.root() / ".codex/skills";
    // 64 is the length limit: the 64-character name is accepted, and the 65-character one built
    // from it is refused.
    const std::string long64(64, 'a');
    struct Case {
        std::string name;
        std::string text;
        // A non-empty reason is matched as a substring of the reported issue, not as the whole
        // text.
        std::string reason;  // empty: accepted
    };
    // Points worth noting: a description key with an empty value passes, but an empty name fails.
    // Spaces after the opening fence and before the closing one are tolerated. Matching quote
    // pairs are stripped, but a mismatched pair is kept, so 'mixed' no longer equals its folder. A
    // `namespace:` key is not taken as `name:`.
    const std::vector<Case> cases{
        {"wayloft-tools", skillText("wayloft-tools"), "Skill name uses the reserved Wayloft built-in namespace"},
        {"My-Skill", skillText("My-Skill"), "not portable"},
        {"a--b", skillText("a--b"), "not portable"},
        {"-a", skillText("-a"), "not portable"},
        {"a-", skillText("a-"), "not portable"},
        {"a_b", skillText("a_b"), "not portable"},
        {long64 + "a", skillText(long64 + "a"), "not portable"},
        {long64, skillText(long64), ""},
        {"bad-bytes", "---\nname: bad-bytes\xff\n---\n", "SKILL.md is not readable UTF-8"},
        {"blank-first", "\n---\nname: blank-first\ndescription: x\n---\n", "SKILL.md is missing YAML frontmatter"},
        {"unclosed", "---\nname: unclosed\ndescription: x\n", "SKILL.md is missing YAML frontmatter"},
        {"spaced", "---   \nname: spaced\ndescription: x\n  ---\n", ""},
        {"crlf", "---\r\nname: crlf\r\ndescription: x\r\n---\r\n", ""},
        {"empty-front", "---\n---\n", "SKILL.md frontmatter is missing name"},
        {"no-name", "---\nname:\ndescription: x\n---\n", "SKILL.md frontmatter is missing name"},
        {"empty-description", "---\nname: empty-description\ndescription:\n---\n", ""},
        {"no-description", "---\nname: no-description\n---\n", "SKILL.md frontmatter is missing description"},
        {"quoted", "---\nname: \"quoted\"\ndescription: x\n---\n", ""},
        {"single", "---\nname: 'single'\ndescription: x\n---\n", ""},
        {"mixed", "---\nname: \"mixed'\ndescription: x\n---\n", "SKILL.md name '\"mixed'' does not match directory 'mixed'"},
        {"other", skillText("another"), "SKILL.md name 'another' does not match directory 'other'"},
        {"nested", "---\nmeta:\n  name: nested\n\tdescription: x\n---\n", ""},
        {"namely", "---\nnamespace: x\nname: namely\ndescription: y\n---\n", ""},
    };
    for (const auto& c : cases) skill(root, c.name, c.text);
    fs::create_directories(root / "folder-skill/SKILL.md");
    ::mkfifo((root / "fifo-skill").c_str(), 0644);  // not a folder: not a skill
    fs::create_directories(root / "fifo-md");
    ::mkfifo((root / "fifo-md/SKILL.md").c_str(), 0644);
    // A folder with no SKILL.md, a hidden folder, and the FIFO that is not a folder are all passed
    // over without an item or an issue.
    fs::create_directories(root / "no-skill-file");
    skill(root, ".hidden", skillText(".hidden"));

    // False means skills already in the library are kept, as LibraryFillingAndReplacing shows.
    auto report = manager.importSkills(SkillSource::codex, repository, false);
    std::map<std::string, std::string> issues;
    // Issues are keyed by the skill folder's name, since sourcePath is the skill folder.
    for (const auto& issue : report.issues) issues[fs::path(issue.sourcePath).filename().string()] = issue.reason;
    std::set<std::string> imported;
    for (const auto& item : report.items) imported.insert(item.name);
    for (const auto& c : cases) {
        if (c.reason.empty()) {
            // operator[] inserts an empty reason for accepted names; this only adds keys for case
            // names, so the contains checks further down are unaffected.
            EXPECT_TRUE(imported.contains(c.name)) << c.name << ": " << issues[c.name];
        } else {
            EXPECT_NE(issues[c.name].find(c.reason), std::string::npos) << c.name << ": " << issues[c.name];
        }
    }
    EXPECT_EQ(issues["My-Skill"],
              "Skill directory name is not portable (expected ^[a-z0-9]+(-[a-z0-9]+)*$, max 64 characters)");
    // What is in the way of the reader, and where, at once.
    EXPECT_EQ(issues["folder-skill"],
              "Could not read " + (root / "folder-skill/SKILL.md").string() + ": it is a folder, not a regular file.");
    EXPECT_EQ(issues["fifo-md"],
              "Could not read " + (root / "fifo-md/SKILL.md").string() + ": it is a FIFO, not a regular file.");
    EXPECT_FALSE(issues.contains("no-skill-file") || issues.contains(".hidden") || issues.contains("fifo-skill"));
    // Each of the 23 cases yields exactly one item or issue, and folder-skill and fifo-md add one
    // issue each, giving 25.
    EXPECT_EQ(report.issues.size() + report.items.size(), cases.size() + 2);
}

TEST_F(SkillImportTest, LinksInsideStayLinksAndLinksOutsideAreRefused) {
    const fs::path root = repository / ".claude/skills";
    const fs::path secret = home.root() / "secret.txt";
    writeRaw(secret, "private\n");

    skill(root, "inside", skillText("inside"));
    writeRaw(root / "inside/assets/data.txt", "data\n");
    // A relative link that resolves inside the skill is copied as a link and not as the file it
    // points to.
    fs::create_symlink("assets/data.txt", root / "inside/data-link");
    // A dangling link is kept too, as long as its target stays inside the skill.
    fs::create_symlink("assets/missing.txt", root / "inside/dangling-inside");

    skill(root, "leaks", skillText("leaks"));
    fs::create_directories(root / "leaks/deep");
    // From leaks/deep, five `../` steps climb through leaks, skills, .claude and repo up to the
    // home root, where secret.txt lives.
    fs::create_symlink("../../../../../secret.txt", root / "leaks/deep/key");

    skill(root, "dangling-out", skillText("dangling-out"));
    // An absolute target outside the skill is refused even though nothing exists there, so refusal
    // does not depend on the target existing.
    fs::create_symlink("/nonexistent/elsewhere", root / "dangling-out/ref");

    writeRaw(home.root() / "outside-skill.md", skillText("linked-md"));
    fs::create_directories(root / "linked-md");
    // SKILL.md itself is a link to a file outside the skill, and that is refused as well.
    fs::create_symlink(home.root() / "outside-skill.md", root / "linked-md/SKILL.md");

    auto report = manager.importSkills(SkillSource::claude, repository, false);
    ASSERT_EQ(report.items.size(), 1u);
    EXPECT_EQ(report.items[0].name, "inside");
    // The three refusals are leaks, dangling-out and linked-md, and they all carry the same
    // reason.
    ASSERT_EQ(report.issues.size(), 3u);
    for (const auto& issue : report.issues)
        EXPECT_EQ(issue.reason, "Skill contains a symbolic link that leaves its directory") << issue.sourcePath;

    EXPECT_TRUE(fs::is_symlink(library() / "inside/data-link"));
    // The link target is copied as written, still relative, and it still resolves inside the copy.
    EXPECT_EQ(fs::read_symlink(library() / "inside/data-link"), "assets/data.txt");
    EXPECT_EQ(readAll(library() / "inside/data-link"), "data\n");
    EXPECT_TRUE(fs::is_symlink(library() / "inside/dangling-inside"));
    // Refused skills leave nothing behind in the library.
    EXPECT_EQ(namesIn(library()), std::vector<std::string>{"inside"});
}

TEST_F(SkillImportTest, LibraryFillingAndReplacing) {
    // No candidates at all: an empty report, and the library exists afterwards.
    auto empty = manager.importSkills(SkillSource::codex, repository, false);
    // The codex source scans exactly these four roots, in this order; the .claude roots are not
    // among them.
    EXPECT_EQ(empty.scannedRoots,
              (std::vector<std::string>{(home.root() / ".codex/skills").string(), (home.root() / ".agents/skills").string(),
                                        (repository / ".codex/skills").string(), (repository / ".agents/skills").string()}));
    EXPECT_TRUE(empty.items.empty() && empty.issues.empty());
    // The library folder is created even when nothing is found.
    EXPECT_TRUE(fs::is_directory(library()));

    skill(home.root() / ".codex/skills", "alpha", skillText("alpha", "description: codex\n"));
    writeRaw(home.root() / ".codex/skills/alpha/only-codex.txt", "x");
    skill(home.root() / ".claude/skills", "alpha", skillText("alpha", "description: claude\n"));
    skill(home.root() / ".agents/skills", "beta", skillText("beta", "description: home\n"));
    skill(repository / ".agents/skills", "beta", skillText("beta", "description: repository\n"));
    // A leftover folder with the staging prefix; the import must neither use it nor remove it.
    fs::create_directories(library() / ".import-STALE");

    auto codex = manager.importSkills(SkillSource::codex, repository, false);
    ASSERT_EQ(codex.items.size(), 2u);
    // Each name yields one item. beta exists in both agents roots, and the repository copy, from
    // the later root, is the one that gets imported.
    EXPECT_EQ(codex.items[0].name, "alpha");
    EXPECT_EQ(codex.items[1].sourcePath, (repository / ".agents/skills/beta").string());
    EXPECT_EQ(codex.items[1].destinationPath, (library() / "beta").string());
    EXPECT_EQ(codex.importedCount(), 2u);
    EXPECT_NE(readAll(library() / "beta/SKILL.md").find("repository"), std::string::npos);

    // Claude's roots hold only alpha, and alpha is already in the library, so without replace it
    // is skipped and the codex copy stays.
    auto claude = manager.importSkills(SkillSource::claude, repository, false);
    ASSERT_EQ(claude.items.size(), 1u);
    EXPECT_EQ(claude.items[0].disposition, SkillImportDisposition::skippedExisting);
    EXPECT_EQ(claude.skippedCount(), 1u);
    EXPECT_NE(readAll(library() / "alpha/SKILL.md").find("codex"), std::string::npos);

    auto replaced = manager.importSkills(SkillSource::claude, repository, true);
    EXPECT_EQ(replaced.replacedCount(), 1u);
    EXPECT_NE(readAll(library() / "alpha/SKILL.md").find("claude"), std::string::npos);
    // Replacing swaps in the whole folder, so a file present only in the old copy is gone; nothing
    // is merged.
    EXPECT_FALSE(fs::exists(library() / "alpha/only-codex.txt"));
    // No staging folder is left behind, and a stale one is never touched.
    EXPECT_EQ(namesIn(library()), (std::vector<std::string>{".import-STALE", "alpha", "beta"}));

    auto json = replaced.toJSON().as_object();
    EXPECT_EQ(json.at("source"), "claude");
    EXPECT_EQ(json.at("items").as_array()[0].as_object().at("disposition"), "replaced");
    // The JSON carries the source, each item's disposition as text, the scanned roots, and an
    // issues array.
    EXPECT_TRUE(json.contains("scannedRoots") && json.at("issues").as_array().empty());

    // A root that is a file fails the whole import.
    writeRaw(repository / ".claude/skills", "");
    // A root that exists but is a file throws instead of being reported as an issue.
    EXPECT_THROW(manager.importSkills(SkillSource::claude, repository, false), fs::filesystem_error);
}

// Sparse files make the fixtures cheap: their apparent size is what counts, and none of them
// is ever read or copied.
TEST_F(SkillImportTest, SkillsOverACapAreRefusedWithoutBeingRead) {
    const fs::path root = home.root() / ".claude/skills";
    const auto sparse = [](const fs::path& file, std::uintmax_t size) {
        writeRaw(file, "");
        // resize_file grows the empty file to `size` as a hole, so no data is written.
        fs::resize_file(file, size);
    };
    // A SKILL.md of exactly `size` bytes whose front matter is valid, padded with a sparse tail.
    const auto skillOfSize = [&](const std::string& name, std::uintmax_t size) {
        skill(root, name, skillText(name));
        // The valid front matter stays at the start, and the file is padded out to exactly `size`
        // bytes.
        fs::resize_file(root / name / "SKILL.md", size);
    };
    // The cap is inclusive: a SKILL.md of exactly kMaximumSkillFileBytes is accepted, and one byte
    // more is refused.
    skillOfSize("at-the-cap", kMaximumSkillFileBytes);
    skillOfSize("long-skill-file", kMaximumSkillFileBytes + 1);
    // 16 << 30 bytes is 16 GiB, which is refused on its apparent size without being read.
    skillOfSize("huge-skill-file", std::uintmax_t(16) << 30);
    skill(root, "big-asset", skillText("big-asset"));
    // An asset of exactly kMaximumSkillBytes plus the SKILL.md puts the skill over its cap.
    sparse(root / "big-asset/assets/model.bin", kMaximumSkillBytes);
    skill(root, "huge-asset", skillText("huge-asset"));
    sparse(root / "huge-asset/deep/er/blob.bin", std::uintmax_t(16) << 30);
    skill(root, "many-files", skillText("many-files"));
    for (std::size_t i = 0; i < kMaximumSkillEntries; ++i) writeRaw(root / "many-files/notes" / std::to_string(i), "");
    skill(root, "many-but-fine", skillText("many-but-fine"));
    for (std::size_t i = 1; i < kMaximumSkillEntries; ++i) writeRaw(root / "many-but-fine" / std::to_string(i), "");

    const auto report = manager.importSkills(SkillSource::claude, repository, false);
    std::map<std::string, std::string> issues;
    for (const auto& issue : report.issues) issues[fs::path(issue.sourcePath).filename().string()] = issue.reason;
    // The map is compared whole, so at-the-cap and many-but-fine must raise no issue at all.
    EXPECT_EQ(issues, (std::map<std::string, std::string>{
                          {"big-asset", "Skill is larger than 64 MiB"},
                          {"huge-asset", "Skill is larger than 64 MiB"},
                          {"huge-skill-file", "SKILL.md is larger than 1 MiB"},
                          {"long-skill-file", "SKILL.md is larger than 1 MiB"},
                          {"many-files", "Skill has more than 2000 files and folders"},
                      }));
    EXPECT_EQ(namesIn(library()), (std::vector<std::string>{"at-the-cap", "many-but-fine"}));
    // The copy keeps the full apparent size of the padded file.
    EXPECT_EQ(fs::file_size(library() / "at-the-cap/SKILL.md"), kMaximumSkillFileBytes);
}

// The room a tree takes on disk, not its apparent length.
std::uintmax_t allocatedBytes(const fs::path& root) {
    // Sums st_blocks times 512 for each entry below root, not root itself; lstat does not follow
    // links, and entries it cannot stat are skipped.
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) total += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    }
    return total;
}

// Skills each under their own cap still pile up: one import and the library as a whole stop at
// their caps, measured by apparent size, and what is copied keeps its holes.
TEST_F(SkillImportTest, SparseSkillsUnderTheirCapStopAtTheImportAndLibraryCaps) {
    const auto sparseSkill = [&](const fs::path& root, const std::string& name, std::uintmax_t bytes) {
        skill(root, name, skillText(name));
        // One real byte is written first, then the resize adds a hole, so each blob takes little
        // disk space.
        writeRaw(root / name / "assets/blob.bin", "x");
        fs::resize_file(root / name / "assets/blob.bin", bytes);
    };
    // 1 << 20 is 1,048,576 bytes.
    const std::uintmax_t mib = 1 << 20;
    for (int i = 1; i <= 8; ++i) sparseSkill(home.root() / ".claude/skills", "skill-" + std::to_string(i), 60 * mib);
    const auto report = manager.importSkills(SkillSource::claude, repository, false);
    std::map<std::string, std::string> issues;
    for (const auto& issue : report.issues) issues[fs::path(issue.sourcePath).filename().string()] = issue.reason;
    const std::string overImport = "Skills of one import may not be larger than 256 MiB together";
    // Four skills of just over 60 MiB total about 240 MiB. A fifth would bring that to about 300,
    // over 256, so skill-5 is refused, and so is each later skill against the same total.
    EXPECT_EQ(issues, (std::map<std::string, std::string>{
                          {"skill-5", overImport}, {"skill-6", overImport}, {"skill-7", overImport}, {"skill-8", overImport}}));
    EXPECT_EQ(namesIn(library()), (std::vector<std::string>{"skill-1", "skill-2", "skill-3", "skill-4"}));
    EXPECT_EQ(fs::file_size(library() / "skill-1/assets/blob.bin"), 60 * mib);
    // Four 60 MiB copies taking under 4 MiB on disk shows the holes were kept.
    EXPECT_LT(allocatedBytes(library()), 4 * mib) << "holes made dense";

    // 240 MiB imported and 200 more put there by hand: the second 60 would pass 512 MiB.
    sparseSkill(library(), "by-hand", 200 * mib);
    sparseSkill(home.root() / ".codex/skills", "more-a", 60 * mib);
    sparseSkill(home.root() / ".codex/skills", "more-b", 60 * mib);
    // more-a brings the library to about 500 MiB (240 + 200 + 60), under 512. more-b would reach
    // about 560, so only it is refused; together the two stay well under the 256 MiB import cap.
    const auto more = manager.importSkills(SkillSource::codex, repository, false);
    ASSERT_EQ(more.issues.size(), 1u);
    EXPECT_EQ(fs::path(more.issues[0].sourcePath).filename(), "more-b");
    EXPECT_EQ(more.issues[0].reason, "Skill library would be larger than 512 MiB");
    EXPECT_EQ(more.importedCount(), 1u);
}

}  // namespace
}  // namespace wayloft
