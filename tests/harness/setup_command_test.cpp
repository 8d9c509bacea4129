// `wlft setup` and the engine words with a build whose archive base is a folder holding a
// small stand-in engine archive (its digest is the build's setting).
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

using corvane::testing::ProcessResult;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
namespace fs = std::filesystem;

// The exact stdout of a successful setup; it is compared whole, so any change to its wording or
// trailing newline fails the test.
const std::string kReady =
    "Wayloft is ready. Configure credentials with Corvane, then run `wlft route set --provider <id> --model <id>`.\n";

// Each test gets its own TempHome, and `root` is the .wayloft folder under home/wayloft where
// setup writes identity.json, the skills folder and the engines tree.
class SetupCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.setEnv("WLFT_OPENCODE_PATH", std::nullopt);
        utsname name{};
        ::uname(&name);
        // The test is skipped on any machine other than x86_64, since the archive the build points
        // at is the x86_64 one.
        if (std::string(name.machine) != "x86_64") GTEST_SKIP() << "the stand-in archive is the x86_64 one";
    }
    // Runs the binary named by the build's WLFT_STAND_IN_ENGINE_BINARY macro and returns its exit
    // status, stdout and stderr.
    ProcessResult standIn(const std::vector<std::string>& arguments) {
        return runProcess(WLFT_STAND_IN_ENGINE_BINARY, arguments);
    }

    TempHome home;
    fs::path root = home.root() / "wayloft" / ".wayloft";
};

// The order of the steps matters: the engine words rely on the engine that setup installed, and
// `remove` comes last because it deletes the engine folder.
TEST_F(SetupCommandTest, InstallsTheEngineThenPreparesTheHarness) {
    auto setup = standIn({"setup"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(setup.out, kReady);
    EXPECT_EQ(setup.err, "");
    EXPECT_TRUE(fs::is_directory(root / "skills"));
    auto identity = boost::json::parse(corvane::testing::readAll(root / "identity.json"));
    EXPECT_EQ(identity.at("product"), "Wayloft");
    EXPECT_EQ(identity.at("engineVersion"), "1.18.4");
    // The installed binary under engines/opencode/current must report the same version that
    // identity.json records.
    EXPECT_EQ(runProcess(root / "engines/opencode/current/opencode", {"--version"}).out, "1.18.4\n");

    // The JSON is compared byte for byte, so key order, spacing and indentation are all fixed.
    EXPECT_EQ(standIn({"engine", "status", "--json"}).out,
              "{\n  \"developer_override\" : false,\n  \"ready\" : true,\n  \"version\" : \"1.18.4\"\n}\n");
    // On an engine that is already installed, both `repair` and `install` print the same ready
    // line.
    for (const char* word : {"repair", "install"}) EXPECT_EQ(standIn({"engine", word}).out, "OpenCode 1.18.4 ready\n");
    // The flag must follow the word: `--json` given before `status` exits with 1 and prints the
    // usage line on stderr.
    auto flagFirst = standIn({"engine", "--json", "status"});
    EXPECT_EQ(flagFirst.status, 1);
    EXPECT_EQ(flagFirst.err, "wlft: Usage: wlft engine install|status|repair|remove [--json]\n");
    EXPECT_EQ(standIn({"engine", "remove"}).out, "OpenCode removed\n");
    EXPECT_FALSE(fs::exists(root / "engines/opencode"));
}

TEST_F(SetupCommandTest, AFailedInstallStopsBeforeTheHarnessIsPrepared) {
    // A file where the engine folder belongs: the install fails, nothing else is written.
    corvane::testing::writeRaw(root / "engines", "not a folder");
    auto setup = standIn({"setup"});
    EXPECT_EQ(setup.status, 1);
    EXPECT_EQ(setup.out, "");
    // Only the prefix of the message is checked; the rest of it is not pinned.
    EXPECT_TRUE(setup.err.starts_with("wlft: ")) << setup.err;
    EXPECT_FALSE(fs::exists(root / "identity.json"));
    EXPECT_FALSE(fs::exists(root / "skills"));

    // Setup takes no arguments, so any extra word is rejected by name.
    auto extra = standIn({"setup", "now"});
    EXPECT_EQ(extra.status, 1);
    EXPECT_EQ(extra.err, "wlft: Unexpected argument 'now'.\n");
}

}  // namespace
