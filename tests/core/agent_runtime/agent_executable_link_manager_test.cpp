/*
 * Tests the manager that keeps two symlinks, corvane-agent and corvane, in a private bin folder
 * under a temporary home. The fixture's members are initialised in declaration order, so the temp
 * home exists before the manager is pointed at base/.corvane/bin and before two small executable
 * scripts are written as link sources. The tests cover install, single-link installation over
 * existing entries, status against an expected launcher path, refusals, and removal. They also
 * check that finished installs leave no temporary names in the bin folder.
 */
#include "core/agent_runtime/agent_executable_link_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/agent_runtime/agent_runtime_status.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using LinkStatus = AgentExecutableLinkManager::LinkStatus;

class AgentExecutableLinkManagerTest : public ::testing::Test {
protected:
    testing::TempHome home;
    fs::path base = home.root() / "home";
    // The manager is only given its bin folder and does not create it here; RefusalsChangeNothing
    // relies on the folder still being absent after refused installs.
    AgentExecutableLinkManager links{base / ".corvane" / "bin"};
    fs::path launcher = makeProgram(base / "app" / "corvane-agent");
    fs::path cli = makeProgram(base / "app" / "corvane");

    // Writes a one-line shell script and sets its permission bits; mode 0644 gives a readable file
    // without execute bits, which installLink refuses as a missing source.
    static fs::path makeProgram(const fs::path& path, mode_t mode = 0755) {
        testing::writeRaw(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Returns the refusal text from installLink, or an empty string when the link was made, so a
    // test can compare the whole message.
    std::string messageOf(const fs::path& source, const fs::path& destination) {
        try {
            links.installLink(source, destination);
        } catch (const AgentRuntimeManagerError& error) {
            return error.what();
        }
        return "";
    }
    // The bin folder's entries other than the two links: temporary names left behind.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        // directory_iterator throws if the folder is absent, so this is only called after an
        // install has created it.
        for (const auto& entry : fs::directory_iterator(links.binDirectory)) {
            const auto name = entry.path().filename().string();
            if (name != "corvane" && name != "corvane-agent") names.push_back(name);
        }
        return names;
    }
};

TEST_F(AgentExecutableLinkManagerTest, InstallMakesAbsoluteLinksThatStatusAccepts) {
    links.install(launcher, cli);
    EXPECT_EQ(fs::read_symlink(links.launcherURL()), launcher);
    EXPECT_EQ(fs::read_symlink(links.cliURL()), cli);
    // install creates the bin folder with owner-only permissions, 0700, masked here to the
    // permission bits.
    EXPECT_EQ(fs::status(links.binDirectory).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::ready());
    // Targets are compared after lexical normalisation, so an expected path containing "." is
    // still ready; a different expected path gives staleTarget carrying the path the link actually
    // holds.
    EXPECT_EQ(links.launcherStatus(base / "app" / "." / "corvane-agent"), LinkStatus::ready());
    EXPECT_EQ(links.launcherStatus(cli), LinkStatus::staleTarget(launcher.string()));
    EXPECT_TRUE(strays().empty());

    // A source through "." and ".." gives a standardised link; links on the way stay unresolved.
    fs::create_directories(base / "a");
    fs::create_directory_symlink(base / "app", base / "through");
    // "a/.." and "." are removed lexically, but the symlinked "through" folder is kept in the
    // stored target rather than resolved to app.
    links.installLink(base / "a" / ".." / "through" / "." / "corvane", links.cliURL());
    EXPECT_EQ(fs::read_symlink(links.cliURL()), base / "through" / "corvane");
}

TEST_F(AgentExecutableLinkManagerTest, StatusOfRelativeLinksFilesAndNothing) {
    fs::create_directories(links.binDirectory);
    // A relative target is read against the link's folder: "../../app/corvane-agent" from
    // base/.corvane/bin lands on base/app/corvane-agent, so it is ready.
    fs::create_symlink("../../app/corvane-agent", links.launcherURL());
    EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::ready());
    fs::remove(links.launcherURL());
    fs::create_symlink("../elsewhere/./tool", links.launcherURL());
    // "../elsewhere/./tool" from base/.corvane/bin normalises to base/.corvane/elsewhere/tool,
    // which staleTarget reports as an absolute path.
    EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::staleTarget((base / ".corvane" / "elsewhere" / "tool").string()));
    fs::remove(links.launcherURL());
    // A regular file at the link's name counts as missing, the same as nothing at all.
    testing::writeRaw(links.launcherURL(), "a file");
    EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::missing());
    fs::remove(links.launcherURL());
    EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::missing());
}

TEST_F(AgentExecutableLinkManagerTest, WhateverIsAtTheDestinationIsReplaced) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> place;
    } cases[] = {
        {"file", [](const fs::path& p) { testing::writeRaw(p, "old"); }},
        {"folder", [](const fs::path& p) { testing::writeRaw(p / "inside", "old"); }},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(base / "gone", p); }},
        {"link elsewhere", [&](const fs::path& p) { fs::create_symlink(cli, p); }},
    };
    // Each case starts from a freshly recreated bin folder, puts one kind of entry at the launcher
    // name, installs over it, and checks for a ready link with no leftovers.
    for (const auto& testCase : cases) {
        fs::remove_all(links.binDirectory);
        fs::create_directories(links.binDirectory);
        testCase.place(links.launcherURL());
        links.installLink(launcher, links.launcherURL());
        EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::ready()) << testCase.name;
        EXPECT_TRUE(strays().empty()) << testCase.name;
    }
}

TEST_F(AgentExecutableLinkManagerTest, RefusalsChangeNothing) {
    const std::string prefix = "The managed OpenCode runtime is incomplete: ";
    const fs::path plain = makeProgram(base / "app" / "plain", 0644);
    // The non-executable file and the folder base/app are both refused with the same "missing"
    // message.
    EXPECT_EQ(messageOf(plain, links.cliURL()), prefix + "Executable source is missing at " + plain.string() + ".");
    EXPECT_EQ(messageOf(base / "app", links.cliURL()),
              prefix + "Executable source is missing at " + (base / "app").string() + ".");
    EXPECT_FALSE(fs::exists(links.binDirectory));

    // A second link that fails leaves the first.
    EXPECT_THROW(links.install(launcher, base / "missing"), AgentRuntimeManagerError);
    // install makes the launcher link before the cli link is refused, so the launcher stays ready
    // and no cli link, not even a dangling one, exists.
    EXPECT_EQ(links.launcherStatus(launcher), LinkStatus::ready());
    EXPECT_FALSE(fs::exists(fs::symlink_status(links.cliURL())));

    // The program itself at the destination, named directly or through another path.
    const fs::path inPlace = makeProgram(links.cliURL());
    fs::create_directory_symlink(links.binDirectory, base / "binlink");
    for (const auto& source : {inPlace, links.binDirectory / "." / "corvane", base / "binlink" / "corvane"}) {
        EXPECT_EQ(messageOf(source, links.cliURL()),
                  prefix + "Executable source is the link destination at " + links.cliURL().string() + ".")
            << source;
        EXPECT_FALSE(fs::is_symlink(links.cliURL())) << source;
        EXPECT_EQ(testing::readAll(links.cliURL()), "#!/bin/sh\n") << source;
    }
}

TEST_F(AgentExecutableLinkManagerTest, RemoveDeletesBothLinksDanglingOnesToo) {
    // remove with neither link present does not throw.
    EXPECT_NO_THROW(links.remove());
    links.install(launcher, cli);
    links.remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(links.launcherURL())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(links.cliURL())));
    EXPECT_TRUE(fs::exists(launcher));

    // The program a link leads to is gone: the link itself is still there, and goes.
    links.install(launcher, cli);
    // Deleting the launcher leaves a dangling link; symlink_status is checked because exists on
    // the link alone would follow it and report false even if the link remained.
    fs::remove(launcher);
    links.remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(links.launcherURL())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(links.cliURL())));
    EXPECT_TRUE(fs::exists(cli));
}

}  // namespace
}  // namespace corvane
