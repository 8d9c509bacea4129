#include "core/platform/paths.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, ConfigDirectoryFollowsXdgConfigHome) {
    testing::TempHome home;
    const fs::path homePath = home.root() / "home";
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, homePath / ".config" / "corvane"},
        {"", homePath / ".config" / "corvane"},
        {" \t\n", homePath / ".config" / "corvane"},
        {"\xC2\xA0", homePath / ".config" / "corvane"},  // no-break space is white space too
        {"~/x", homePath / "x" / "corvane"},
        {"~", homePath / "corvane"},
        {"relative/conf", homePath / ".config" / "corvane"},
        {"~user/conf", homePath / ".config" / "corvane"},
        {"  /abs/with space  ", fs::path("/abs/with space") / "corvane"},
        {"/abs", fs::path("/abs") / "corvane"},
    };
    for (const auto& c : cases) {
        home.setEnv("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(paths::configDirectory(), c.expected) << (c.value ? "\"" + *c.value + "\"" : "unset");
        const bool counts = c.expected.parent_path() != homePath / ".config";
        EXPECT_EQ(paths::xdgConfigHome().has_value(), counts);
    }
}

TEST(PathsTest, ApplicationSupportDirectoryFollowsXdgDataHome) {
    testing::TempHome home;
    const fs::path homePath = home.root() / "home";
    EXPECT_EQ(paths::applicationSupportDirectory(), home.dataDir() / "Corvane");
    home.setEnv("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(paths::applicationSupportDirectory(), homePath / ".local" / "share" / "Corvane");
    home.setEnv("XDG_DATA_HOME", "data");
    EXPECT_EQ(paths::applicationSupportDirectory(), homePath / ".local" / "share" / "Corvane");
    home.setEnv("XDG_DATA_HOME", " ~/d ");
    EXPECT_EQ(paths::applicationSupportDirectory(), homePath / "d" / "Corvane");
}

TEST(PathsTest, HomeBasedPlaces) {
    testing::TempHome home;
    const fs::path homePath = home.root() / "home";
    EXPECT_EQ(paths::homeDirectory(), homePath);
    EXPECT_EQ(paths::preferencesDirectory(), homePath / "Library" / "Preferences");
    EXPECT_EQ(paths::homeRuntimeDirectory(), homePath / ".corvane");
    EXPECT_EQ(paths::expandTilde("~/a/b"), homePath / "a" / "b");
    EXPECT_EQ(paths::expandTilde("~"), homePath);
    EXPECT_EQ(paths::expandTilde("/x/~"), fs::path("/x/~"));
    EXPECT_EQ(paths::expandTilde("a~"), fs::path("a~"));
}

TEST(PathsTest, EmptyHomeFallsBackToThePasswordDatabase) {
    testing::TempHome home;
    home.setEnv("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(paths::homeDirectory(), fs::path(entry->pw_dir));
    home.setEnv("HOME", std::nullopt);
    EXPECT_EQ(paths::homeDirectory(), fs::path(entry->pw_dir));
}

TEST(PathsTest, EnvironmentAndExecutable) {
    testing::TempHome home;
    home.setEnv("CORVANE_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(paths::environment("CORVANE_TEST_VARIABLE"), std::nullopt);
    home.setEnv("CORVANE_TEST_VARIABLE", "");
    EXPECT_EQ(paths::environment("CORVANE_TEST_VARIABLE"), std::string());
    const fs::path executable = paths::currentExecutable();
    EXPECT_TRUE(executable.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(executable));
    EXPECT_EQ(executable.filename(), "corvane_core_tests");
}

}  // namespace
}  // namespace corvane
