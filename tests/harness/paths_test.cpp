/*
 * Checks where `WayloftPaths` takes its home from: an explicit argument first, then `WLFT_HOME`,
 * then the user home. Every other location is derived from that home by joining paths, without
 * touching disk. The fixed minimum capability table is checked as well.
 */
#include "harness/core/paths.hpp"
#include "harness/core/wayloft.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::TempHome;
namespace fs = std::filesystem;

TEST(WayloftPathsTest, HomeComesFromTheArgumentThenWlftHomeThenTheUserHome) {
    TempHome temp;
    const fs::path cwd = fs::current_path();
    const fs::path userHome = temp.root() / "home";
    struct Case {
        std::optional<std::string> wlftHome;
        std::optional<fs::path> argument;
        fs::path home;
    };
    // `WLFT_HOME` is normalized lexically ("/tmp/h/../x/./" gives "/tmp/x"), relative values join
    // onto the working directory, and "~" is not expanded. An empty value counts as unset.
    const Case cases[] = {
        {std::nullopt, std::nullopt, userHome},
        {"", std::nullopt, userHome},
        {"/tmp/h/../x/./", std::nullopt, "/tmp/x"},
        {"work", std::nullopt, cwd / "work"},
        {"~/x", std::nullopt, cwd / "~" / "x"},
        // Blanks are a value of their own: not trimmed.
        {" ", std::nullopt, cwd / " "},
        // An explicit home wins and is taken as given.
        {"/tmp/h", fs::path("/a/../b/"), "/a/../b/"},
    };
    for (const auto& c : cases) {
        temp.setEnv("WLFT_HOME", c.wlftHome);
        // Passing `std::nullopt` defers to the environment; a given argument is returned
        // unnormalized.
        WayloftPaths paths(c.argument);
        SCOPED_TRACE(c.wlftHome.value_or("<unset>"));
        EXPECT_EQ(paths.home(), c.home);
    }
}

TEST(WayloftPathsTest, LocationsHangOffHome) {
    TempHome temp;
    temp.setEnv("WLFT_HOME", "/tmp/h/../x/./");
    // With no argument, the home is read from `WLFT_HOME` once, at construction.
    WayloftPaths paths;
    EXPECT_EQ(paths.root(), "/tmp/x/.wayloft");
    EXPECT_EQ(paths.userExecutable(), "/tmp/x/.local/bin/wlft");
    EXPECT_EQ(paths.corvaneStable(), "/tmp/x/.corvane/bin/corvane");
    EXPECT_EQ(paths.legacyCorvane(), "/tmp/x/.local/bin/corvane");
    EXPECT_EQ(paths.engines(), "/tmp/x/.wayloft/engines/opencode");
    EXPECT_EQ(paths.activeEngine(), "/tmp/x/.wayloft/engines/opencode/current");
    EXPECT_EQ(paths.stableExecutable(), "/tmp/x/.wayloft/bin/wlft");
    EXPECT_EQ(paths.currentSessionLease(), "/tmp/x/.wayloft/sessions/current.json");
    EXPECT_EQ(paths.tutorConfiguration(), "/tmp/x/.wayloft/config/tutor.json");
    EXPECT_EQ(paths.activeVersion(), "/tmp/x/.wayloft/current");
    EXPECT_EQ(paths.distributionLock(), "/tmp/x/.wayloft/distribution.lock");
    EXPECT_EQ(WayloftPaths::corvaneAppHelper(), "/Applications/Corvane.app/Contents/Helpers/corvane");
    // Pure: nothing was created.
    EXPECT_FALSE(fs::exists(paths.root()));

    // A value built earlier keeps its home when the variable changes.
    temp.setEnv("WLFT_HOME", "/elsewhere");
    EXPECT_EQ(paths.home(), "/tmp/x");
}

// The table has exactly these seven entries and versions, and `route_test` is not among them.
TEST(WayloftPathsTest, MinimumCapabilitiesAreTheSevenContracts) {
    const auto& minimum = Wayloft::minimumCorvaneCapabilities();
    const std::map<std::string, int> expected{
        {"route_control", 2},   {"active_model_aliasing", 1}, {"request_attribution", 2},
        {"session_storage", 2}, {"independent_request", 1},   {"route_metadata", 2},
        {"attributed_usage", 2},
    };
    EXPECT_EQ(minimum, expected);
    EXPECT_FALSE(minimum.count("route_test"));
}

}  // namespace
}  // namespace wayloft
