// The identity manifest and the engine's skills laid out from the pack and the library.
#include "harness/core/skills/identity_manager.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace wayloft {
namespace {

using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;

// WayloftPaths built without an argument picks up the WLFT_HOME set just above it, so every path
// lands under the moved home.
TEST(IdentityManifestTest, FileBytesUnderAMovedHome) {
    TempHome temp;
    const fs::path home = temp.root() / "h";
    temp.setEnv("WLFT_HOME", home.string());
    const WayloftPaths paths;
    EXPECT_EQ(paths.identity(), home / ".wayloft/identity.json");
    EXPECT_EQ(paths.openCodeSkills(), home / ".wayloft/config/opencode/skills");

    auto manifest = WayloftIdentityManager(paths).ensure();
    EXPECT_EQ(manifest, WayloftIdentityManifest::current(paths));
    std::string escaped = home.string();
    // The JSON writer escapes each slash as \/, so the expected root is built the same way: /tmp/h
    // becomes \/tmp\/h. Stepping by 2 skips both the inserted backslash and the slash it escapes.
    for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
    // The whole file is compared byte for byte: keys in name order, a space on both sides of each
    // colon, and no line feed after the closing brace.
    EXPECT_EQ(readAll(paths.identity()), "{\n"
                                         "  \"engine\" : \"opencode\",\n"
                                         "  \"engineVersion\" : \"1.18.4\",\n"
                                         "  \"product\" : \"Wayloft\",\n"
                                         "  \"productVersion\" : \"0.8.4\",\n"
                                         "  \"root\" : \"" + escaped + "\\/.wayloft\",\n"
                                         "  \"schemaVersion\" : 1,\n"
                                         "  \"skills\" : \"" + escaped + "\\/.wayloft\\/skills\"\n"
                                         "}");
    // The root is made, the library is not.
    EXPECT_FALSE(fs::exists(paths.skills()));
}

TEST(IdentityManifestTest, HandEditedFileIsReplacedAndDecodingNeedsEveryKey) {
    TempHome temp;
    const WayloftPaths paths(temp.root());
    // The file is both truncated JSON and foreign content, and ensure must still overwrite it with
    // the current manifest text.
    writeRaw(paths.identity(), "{\"product\": \"Other\", \"extra\": true");
    WayloftIdentityManager(paths).ensure();
    const std::string written = readAll(paths.identity());
    EXPECT_EQ(written, WayloftIdentityManifest::current(paths).fileText());

    const auto full = boost::json::parse(written).as_object();
    EXPECT_EQ(WayloftIdentityManifest::decode(full, "identity"), WayloftIdentityManifest::current(paths));
    // Each key is removed from a fresh copy in turn, so every case lacks exactly one key, and each
    // one must make decode throw.
    for (const auto& member : full) {
        auto missing = full;
        missing.erase(member.key());
        EXPECT_THROW(WayloftIdentityManifest::decode(missing, "identity"), std::exception) << member.key();
    }
}

TEST(IdentityManifestTest, ARootThatIsAFileFailsAndWritesNothing) {
    TempHome temp;
    const WayloftPaths paths(temp.root());
    writeRaw(paths.root(), "not a folder");
    // The root path is a regular file, so ensure fails with a filesystem error and the file keeps
    // its text.
    EXPECT_THROW(WayloftIdentityManager(paths).ensure(), fs::filesystem_error);
    EXPECT_EQ(readAll(paths.root()), "not a folder");
}

// Members start in declaration order, so temp comes first and paths, pack and the targets can use
// its root. The constructor body writes two pack skills, one of them with a nested notes folder.
class SkillLayoutTest : public ::testing::Test {
protected:
    SkillLayoutTest() {
        writeRaw(pack / "wayloft-retrace" / "SKILL.md", "pack retrace");
        writeRaw(pack / "wayloft-basecamp" / "SKILL.md", "pack basecamp");
        writeRaw(pack / "wayloft-basecamp" / "notes" / "a.txt", "nested");
    }

    void skill(const std::string& name, const std::string& body = "skill") {
        writeRaw(paths.skills() / name / "SKILL.md", body);
    }
    std::vector<std::string> names(const std::vector<InstalledSkill>& skills) {
        std::vector<std::string> result;
        for (const auto& s : skills) result.push_back(s.name);
        return result;
    }

    TempHome temp;
    WayloftPaths paths{temp.root() / "home"};
    fs::path pack = temp.root() / "pack-skills";
    // The pack provider is a lambda handing back the fixture's pack folder; the default-target
    // test builds a second manager whose provider returns no folder.
    WayloftSkillManager manager{paths, [this] { return std::optional<fs::path>(pack); }};
    fs::path target = temp.root() / "projection" / "skills";
    fs::path commands = temp.root() / "projection" / "commands";
};

TEST_F(SkillLayoutTest, WhatCountsAsASkill) {
    EXPECT_TRUE(manager.installedSkills().empty());
    skill("beta");
    skill("alpha");
    skill("wayloft-notes");
    skill(".hidden");
    fs::create_directories(paths.skills() / "no-skill-file");
    writeRaw(paths.skills() / "plain-file", "x");
    fs::create_directory_symlink(paths.skills() / "alpha", paths.skills() / "linked");
    writeRaw(temp.root() / "elsewhere" / "SKILL.md", "outside");
    fs::create_directories(paths.skills() / "linked-skill-file");
    fs::create_symlink(temp.root() / "elsewhere" / "SKILL.md", paths.skills() / "linked-skill-file" / "SKILL.md");
    fs::create_directories(paths.skills() / "dangling");
    fs::create_symlink(temp.root() / "gone", paths.skills() / "dangling" / "SKILL.md");
    ASSERT_EQ(::mkfifo((paths.skills() / "fifo").c_str(), 0600), 0);

    const auto skills = manager.installedSkills();
    // The sorted list keeps wayloft-notes and a SKILL.md that links to a regular file elsewhere.
    // It leaves out the dot-named folder, the folder without SKILL.md, the plain file, the linked
    // folder, the dangling SKILL.md link and the FIFO.
    EXPECT_EQ(names(skills), (std::vector<std::string>{"alpha", "beta", "linked-skill-file", "wayloft-notes"}));
    EXPECT_EQ(skills[0].path, (paths.skills() / "alpha").string());
    // toJSON carries only name and path, and the path is the library folder as a string.
    EXPECT_EQ(writeJSON(skills[0].toJSON()),
              R"({"name":"alpha","path":")" + (paths.skills() / "alpha").string() + R"("})");
}

TEST_F(SkillLayoutTest, FullAndLeanLayouts) {
    struct Case {
        WayloftContextProfile profile;
        std::vector<std::string> target, commands;
    };
    // Full puts the library's skills beside the pack's in the target. Lean keeps only the pack's
    // there and turns alpha and beta into command stubs. In both profiles, the library's
    // wayloft-notes and the .import-123 folder, whose SKILL.md is a folder, are absent.
    const Case cases[] = {
        {WayloftContextProfile::full, {"alpha", "beta", "wayloft-basecamp", "wayloft-retrace"}, {}},
        {WayloftContextProfile::lean, {"wayloft-basecamp", "wayloft-retrace"}, {"alpha.md", "beta.md"}},
    };
    skill("beta", "beta body");
    skill("alpha");
    skill("wayloft-notes");
    fs::create_directories(paths.skills() / ".import-123" / "SKILL.md");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.profile)));
        // Removing the projection's parent clears both skills and commands, so each profile is
        // checked from nothing.
        fs::remove_all(target.parent_path());
        manager.materializeForOpenCode(target, c.profile);
        EXPECT_EQ(namesIn(target), c.target);
        EXPECT_EQ(namesIn(commands), c.commands);
        EXPECT_EQ(readAll(target / "wayloft-basecamp" / "notes" / "a.txt"), "nested");
    }
    EXPECT_EQ(readAll(commands / "alpha.md"),
              "Load the exact Wayloft skill alpha with skill_load, follow its instructions and resolve its assets "
              "against the returned base directory. User arguments: $ARGUMENTS\n");

    // T is rebuilt from nothing; stubs already there are never rewritten.
    writeRaw(commands / "alpha.md", "edited");
    // A file that was not laid out is planted in the target, and beta leaves the library before
    // the lean run.
    writeRaw(target / "by-hand", "x");
    fs::remove_all(paths.skills() / "beta");
    manager.materializeForOpenCode(target, WayloftContextProfile::lean);
    EXPECT_EQ(namesIn(target), (std::vector<std::string>{"wayloft-basecamp", "wayloft-retrace"}));
    EXPECT_EQ(readAll(commands / "alpha.md"), "edited");
}

TEST_F(SkillLayoutTest, DefaultTargetAndNoPackNoLibrary) {
    // A provider with no folder lays out no pack skills. A nullopt target falls back to
    // openCodeSkills, which stays empty, while the library folder is still created.
    WayloftSkillManager withoutPack{paths, [] { return std::optional<fs::path>(); }};
    withoutPack.materializeForOpenCode(std::nullopt, WayloftContextProfile::lean);
    EXPECT_TRUE(fs::is_directory(paths.skills()));
    EXPECT_TRUE(namesIn(paths.openCodeSkills()).empty());

    skill("gamma");
    manager.materializeForOpenCode(std::nullopt, WayloftContextProfile::lean);
    EXPECT_EQ(namesIn(paths.openCodeSkills()), (std::vector<std::string>{"wayloft-basecamp", "wayloft-retrace"}));
    // Stubs go into a commands folder under openCodeConfig, beside the default skills target.
    EXPECT_EQ(namesIn(paths.openCodeConfig() / "commands"), (std::vector<std::string>{"gamma.md"}));
}

TEST_F(SkillLayoutTest, LibrarySkillsAreLinkedPackSkillsCopiedAndNothingOutsideTIsTouched) {
    skill("alpha");
    // A pack skill is copied: links inside stay links, a FIFO is left out.
    writeRaw(temp.root() / "outside" / "keep.txt", "keep");
    fs::create_symlink(temp.root() / "outside" / "keep.txt", pack / "wayloft-basecamp" / "asset");
    fs::create_directory_symlink(temp.root() / "outside", pack / "wayloft-basecamp" / "folder");
    ASSERT_EQ(::mkfifo((pack / "wayloft-basecamp" / "pipe").c_str(), 0600), 0);

    manager.materializeForOpenCode(target, WayloftContextProfile::full);
    // A library skill appears in the target as a link to its library folder, so reading through it
    // gives the library's text.
    EXPECT_EQ(fs::read_symlink(target / "alpha"), paths.skills() / "alpha");
    EXPECT_EQ(readAll(target / "alpha" / "SKILL.md"), "skill");
    const fs::path copied = target / "wayloft-basecamp";
    // A pack skill is a real copied folder. Its inner file and folder links are copied as links
    // that still point outside, and its FIFO is dropped.
    EXPECT_FALSE(fs::is_symlink(copied));
    EXPECT_EQ(fs::read_symlink(copied / "asset"), temp.root() / "outside" / "keep.txt");
    EXPECT_TRUE(fs::is_symlink(copied / "folder"));
    EXPECT_FALSE(fs::exists(copied / "pipe"));

    // Rebuilt from nothing: the link goes, the library's skill stays.
    manager.materializeForOpenCode(target, WayloftContextProfile::lean);
    // symlink_status looks at the entry itself, so this checks that the link is gone, not merely
    // that its target is unreachable.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "alpha")));
    EXPECT_EQ(readAll(paths.skills() / "alpha" / "SKILL.md"), "skill");

    // A target that is itself a link: the link goes, its folder stays.
    fs::remove_all(target);
    fs::create_directory_symlink(temp.root() / "outside", target);
    // Clearing a target that is a link removes the link without descending into the folder it
    // points to.
    manager.materializeForOpenCode(target, WayloftContextProfile::lean);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readAll(temp.root() / "outside" / "keep.txt"), "keep");
}

#ifdef WLFT_ENGINE_CACHE
// The engine the harness installs follows a linked skill folder: the projection links the
// library's skills instead of copying them.
TEST_F(SkillLayoutTest, TheRealEngineLoadsLinkedLibrarySkills) {
    const fs::path archive = fs::path(WLFT_ENGINE_CACHE) / "opencode-linux-x64-1.18.4.tgz";
    if (!fs::exists(archive))
        GTEST_SKIP() << "the pinned engine archive is not in " << archive << " (scripts/setup fetches it with npm pack)";
    const fs::path engine = temp.root() / "engine";
    fs::create_directories(engine);
    ASSERT_EQ(runProcess("/bin/tar", {"xzf", archive.string(), "-C", engine.string()}).status, 0);
    writeRaw(paths.skills() / "from-library" / "SKILL.md",
             "---\nname: from-library\ndescription: Kept in the library\n---\nLibrary body\n");
    manager.materializeForOpenCode(target, WayloftContextProfile::full);
    ASSERT_TRUE(fs::is_symlink(target / "from-library"));

    const fs::path h = temp.root() / "engine-home";
    // Every home and XDG folder points into the temp tree, and OPENCODE_CONFIG_DIR is the
    // projection folder that holds the skills target, so the listed skills come from the
    // projection.
    auto listed = runProcess(engine / "package/bin/opencode", {"debug", "skill"},
                             {.environment = {{"HOME", h.string()},
                                              {"XDG_CONFIG_HOME", (h / "config").string()},
                                              {"XDG_DATA_HOME", (h / "data").string()},
                                              {"XDG_CACHE_HOME", (h / "cache").string()},
                                              {"XDG_STATE_HOME", (h / "state").string()},
                                              {"OPENCODE_CONFIG_DIR", target.parent_path().string()},
                                              {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"},
                                              {"OPENCODE_DISABLE_AUTOUPDATE", "1"}},
                              .workingDirectory = temp.root(),
                              .timeout = std::chrono::seconds(120)});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, std::string> bodies;
    // The output is read as a JSON array of objects with name and content; the expected content is
    // the text after the front matter.
    const boost::json::value skills = boost::json::parse(listed.out);
    for (const auto& entry : skills.as_array())
        bodies[std::string(entry.at("name").as_string())] = std::string(entry.at("content").as_string());
    EXPECT_EQ(bodies["from-library"], "Library body\n");
}
#endif

TEST_F(SkillLayoutTest, ANameTakenByThePackFailsTheFullCopy) {
    // A user skill named like a pack skill collides after the pack is laid out.
    writeRaw(pack / "shared" / "SKILL.md", "pack");
    skill("shared");
    // The pack's shared skill is copied first, so the library link of the same name hits an
    // existing entry and throws. wayloft-retrace already being there shows the pack went in before
    // the failure.
    EXPECT_THROW(manager.materializeForOpenCode(target, WayloftContextProfile::full), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(target / "wayloft-retrace"));
    // Lean makes library skills into stubs rather than target entries, so the same names no longer
    // collide.
    EXPECT_NO_THROW(manager.materializeForOpenCode(target, WayloftContextProfile::lean));
}

TEST_F(SkillLayoutTest, AnUnreadablePackFileFailsTheCopy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    fs::permissions(pack / "wayloft-retrace" / "SKILL.md", fs::perms::none);
    // With no read permission on a pack file, the copy fails with the harness reader's
    // FileReadError rather than a filesystem error.
    EXPECT_THROW(manager.materializeForOpenCode(target, WayloftContextProfile::full), files::FileReadError);
}

}  // namespace
}  // namespace wayloft
