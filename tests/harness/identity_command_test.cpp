// `wlft identity` as users run it.
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;

// Runs the built wlft against a home whose identity.json was edited by hand, and checks that the
// command rewrites that file before printing anything.
TEST(IdentityCommandTest, PrintsTheFileItJustRewrote) {
    TempHome home;
    const auto root = home.root() / "wayloft" / ".wayloft";
    home.setEnv("WLFT_HOME", (home.root() / "wayloft").string());
    // The hand-written content has the wrong engine value, so the check for the engine entry below
    // only passes if the command rewrote the file.
    writeRaw(root / "identity.json", "{\"engine\":\"edited by hand\"}\n");

    auto json = runProcess(WLFT_BINARY, {"identity", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::string file = readAll(root / "identity.json");
    EXPECT_NE(file.find("\"engine\" : \"opencode\""), std::string::npos);
    // The --json output is exactly the stored file plus one trailing newline, so what is printed
    // and what is on disk cannot differ.
    EXPECT_EQ(json.out, file + "\n");

    auto text = runProcess(WLFT_BINARY, {"identity"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "product: Wayloft\nversion: 0.8.4\nroot: " + root.string() + "\nskills: " +
                            (root / "skills").string() + "\nengine: opencode 1.18.4\n");

    // Any positional word after identity is refused with status 1.
    auto extra = runProcess(WLFT_BINARY, {"identity", "now"});
    EXPECT_EQ(extra.status, 1);
    EXPECT_EQ(extra.err, "wlft: Unexpected argument 'now'.\n");
}

}  // namespace
