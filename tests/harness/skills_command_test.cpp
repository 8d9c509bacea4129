// `wlft skills` as users run it.
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using corvane::testing::ProcessOptions;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;

// The exact usage line expected on stderr when the subcommand is missing or unknown. Results are
// compared byte for byte, so any change to the binary's usage text must be made here as well.
constexpr const char* kUsage =
    "wlft: Usage: wlft skills list|path|import codex|claude|all [--replace] [--dir <repo>] [--json]\n";
// The narrower usage line expected when `import` has no source word. A lone `--replace` also
// produces it.
constexpr const char* kImportUsage =
    "wlft: Usage: wlft skills import codex|claude|all [--replace] [--dir <repo>] [--json]\n";

// Each test gets a fresh temporary home. WLFT_HOME points at its "wayloft" folder, and child
// processes start in a separate "repo" folder, so the home-level Claude folder and a repository
// folder can be told apart.
class SkillsCommandTest : public ::testing::Test {
protected:
    // home_ is declared before wayloft_ and repository_, so home_.root() is ready when their
    // initializers run. Reordering the members would break this.
    SkillsCommandTest() : wayloft_(home_.root() / "wayloft"), repository_(home_.root() / "repo") {
        // library() and engineSkills() are built from the same wayloft_ folder, so the paths the
        // tests expect match the ones the binary reports.
        home_.setEnv("WLFT_HOME", wayloft_.string());
        // The working directory has to exist before runProcess can start a child in it.
        fs::create_directories(repository_);
        options_.workingDirectory = repository_;
    }

    // Writes root/name/SKILL.md with front matter whose name equals the folder name. For example,
    // writeSkill(root, "zeta") gives "---\nname: zeta\ndescription: d\n---\nDo it.\n".
    void writeSkill(const fs::path& root, const std::string& name, const std::string& body = "Do it.\n") {
        writeRaw(root / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n" + body);
    }

    // Puts "skills" in front of every argument list, so wlft({"list"}) runs `WLFT_BINARY skills
    // list` with repository_ as its working directory.
    corvane::testing::ProcessResult wlft(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"skills"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runProcess(WLFT_BINARY, all, options_);
    }

    // The library and the engine skills folder both sit under .wayloft in the WLFT_HOME folder.
    // Imports must keep the engine folder free of copies of library skills.
    fs::path library() const { return wayloft_ / ".wayloft" / "skills"; }
    fs::path engineSkills() const { return wayloft_ / ".wayloft" / "config" / "opencode" / "skills"; }

    TempHome home_;
    fs::path wayloft_;
    fs::path repository_;
    ProcessOptions options_;
};

// Listing an empty library must not create the library folder as a side effect.
TEST_F(SkillsCommandTest, ListsAndLocatesTheLibrary) {
    auto empty = wlft({"list"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "No Wayloft skills installed.\n");
    EXPECT_FALSE(fs::exists(library()));

    auto emptyJSON = wlft({"list", "--json"});
    EXPECT_EQ(emptyJSON.out, "[]\n");

    auto path = wlft({"path"});
    EXPECT_EQ(path.status, 0) << path.err;
    EXPECT_EQ(path.out, library().string() + "\n");
    // The JSON output escapes each '/' as "\/", so the expected text puts a backslash before every
    // slash. For example, "/tmp/w" becomes "\/tmp\/w".
    std::string escaped;
    for (char c : library().string()) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    EXPECT_EQ(wlft({"path", "--json"}).out, "{\n  \"skills\" : \"" + escaped + "\"\n}\n");

    // zeta is written before alpha, yet alpha is listed first. The list is therefore sorted by
    // name, one "name<TAB>path" line per skill.
    writeSkill(library(), "zeta");
    writeSkill(library(), "alpha");
    auto listed = wlft({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "alpha\t" + (library() / "alpha").string() + "\nzeta\t" + (library() / "zeta").string() + "\n");
}

TEST_F(SkillsCommandTest, ImportsClaudeSkillsAndLaysThemOutForTheEngine) {
    writeSkill(wayloft_ / ".claude" / "skills", "tidy-up", "Tidy the tree.\n");
    // "Bad_Name" has an upper-case letter and an underscore, so it fails the portable-name
    // pattern. It is reported as skipped and counted nowhere.
    writeSkill(wayloft_ / ".claude" / "skills", "Bad_Name");

    auto imported = wlft({"import", "claude"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    const std::string skipped = (wayloft_ / ".claude" / "skills" / "Bad_Name").string();
    // The summary counts only tidy-up. The skip line is indented, names the full source folder,
    // and is followed by the library location.
    EXPECT_EQ(imported.out,
              "claude: 1 imported, 0 replaced, 0 existing\n"
              "  skipped " + skipped +
                  ": Skill directory name is not portable (expected ^[a-z0-9]+(-[a-z0-9]+)*$, max 64 characters)\n"
                  "Wayloft skill library: " + library().string() + "\n");
    EXPECT_EQ(readAll(library() / "tidy-up" / "SKILL.md"), "---\nname: tidy-up\ndescription: d\n---\nTidy the tree.\n");
    // Each launch lays the library out in its own projection; a copy in the standing engine
    // folder would reach the engine twice.
    writeSkill(engineSkills(), "tidy-up");
    writeSkill(engineSkills(), "wayloft-retrace");
    writeSkill(engineSkills(), "by-hand");
    // A second import leaves only by-hand in the engine folder. The tidy-up copy and
    // wayloft-retrace are removed, while the hand-made skill stays.
    EXPECT_EQ(wlft({"import", "claude"}).status, 0);
    EXPECT_EQ(namesIn(engineSkills()), std::vector<std::string>{"by-hand"});

    // Again: kept unless replaced; the source word in any case, also through --from.
    writeSkill(wayloft_ / ".claude" / "skills", "tidy-up", "Tidy it again.\n");
    // "Claude-Code" is accepted as the claude source. The changed tidy-up is counted as existing
    // and is not overwritten. Only the first line is checked because the skip line follows it.
    auto again = wlft({"import", "Claude-Code"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')), "claude: 0 imported, 0 replaced, 1 existing");
    // With ALL, the sources are reported in the order codex, then claude. Codex finds nothing and
    // tidy-up counts as replaced. The check stops at "  skipped" because Bad_Name is still
    // reported.
    auto replaced = wlft({"import", "--from", "ALL", "--replace"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out.substr(0, replaced.out.find("  skipped")),
              "codex: 0 imported, 0 replaced, 0 existing\nclaude: 0 imported, 1 replaced, 0 existing\n");
    EXPECT_NE(readAll(library() / "tidy-up" / "SKILL.md").find("Tidy it again."), std::string::npos);
}

// --dir makes import read the Claude skills of another repository instead of the working
// directory. With --json the output starts with '[' and carries per-skill source and disposition
// fields.
TEST_F(SkillsCommandTest, RepositorySkillsComeFromDirAndJSONListsTheReports) {
    const fs::path elsewhere = home_.root() / "other";
    writeSkill(elsewhere / ".claude" / "skills", "from-repo");
    auto json = wlft({"import", "claude", "--dir", elsewhere.string(), "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.front(), '[');
    EXPECT_NE(json.out.find("\"source\" : \"claude\""), std::string::npos);
    EXPECT_NE(json.out.find("\"disposition\" : \"imported\""), std::string::npos);
    EXPECT_TRUE(fs::exists(library() / "from-repo" / "SKILL.md"));
}

// Every case must exit 1 with exactly the expected stderr and nothing on stdout. Unknown sources
// are echoed as written, so "Cursor" keeps its case.
TEST_F(SkillsCommandTest, RefusesBadWordsBeforeTouchingAnything) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::vector<Case> cases{
        {{}, kUsage},
        {{"frob"}, kUsage},
        {{"import"}, kImportUsage},
        {{"import", "--replace"}, kImportUsage},
        {{"import", "bogus"}, "wlft: Unknown skill source 'bogus'. Expected codex, claude, or all.\n"},
        {{"import", "--from", "Cursor"}, "wlft: Unknown skill source 'Cursor'. Expected codex, claude, or all.\n"},
        {{"list", "--all"}, "wlft: Unknown option '--all'.\n"},
    };
    for (const auto& c : cases) {
        auto result = wlft(c.arguments);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.err, c.err) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.out, "");
    }
    // After all the refused cases no .wayloft folder exists, so arguments are checked before
    // anything is written.
    EXPECT_FALSE(fs::exists(wayloft_ / ".wayloft"));
}

}  // namespace
