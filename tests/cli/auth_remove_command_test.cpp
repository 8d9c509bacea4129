/*
 * Runs the `auth remove` binary against a file store seeded before each test with two keys, then
 * checks both its output and the file's exact bytes. It covers refusal without a terminal unless
 * --yes is given, JSON mode, refusal of keyless and unknown providers, and error E045 when the
 * file cannot be parsed. It also drives a pseudo terminal to check which answers to the
 * confirmation prompt delete the key.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/platform/files.hpp"
#include "support/process_runner.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

using testing::runCorvane;

class AuthRemoveCommandTest : public ::testing::Test {
protected:
    // Seeds the store before each test. store() overwrites the whole file, so a test can also
    // plant unparsable text.
    void SetUp() override { store(R"({"ZAI_API_KEY":"zk-stored","GROQ_API_KEY":"g"})"); }
    void store(const std::string& text) {
        std::filesystem::create_directories(home.secretsDir());
        std::ofstream(secretsFile()) << text;
    }
    std::filesystem::path secretsFile() const { return home.secretsDir() / "secrets.json"; }
    // An unreadable or absent file reads as "<missing>", so a deleted file fails the byte
    // comparison visibly.
    std::string fileText() const { return testing::fileBytes(secretsFile()).value_or("<missing>"); }
    testing::TempHome home;
};

// Without a terminal or --yes the command exits 1 with E042 and leaves the file byte for byte
// unchanged.
TEST_F(AuthRemoveCommandTest, WithoutATerminalItNeedsYes) {
    auto refused = runCorvane({"auth", "remove", "--provider", "zai"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error [E042]: Confirmation prompt requires a TTY.\n  Hint: Re-run with --yes for non-interactive usage.\n");
    EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"zk-stored","GROQ_API_KEY":"g"})");

    auto removed = runCorvane({"auth", "remove", "--provider", "zai", "--yes"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed API key for zai from file backend at " + secretsFile().string() + ".\n");
    EXPECT_EQ(fileText(), R"({"GROQ_API_KEY":"g"})");

    // Never stored: still a removal.
    auto again = runCorvane({"auth", "remove", "--provider", "zai", "--yes"});
    // Removing a key that is already gone still succeeds, with the same message as the first
    // removal.
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, removed.out);
}

TEST_F(AuthRemoveCommandTest, JsonRemovesWithoutAsking) {
    // --json removes without asking. In the expected reply each object's keys are in alphabetical
    // order.
    auto result = runCorvane({"auth", "remove", "--provider", "groq", "--json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, R"({"command":"auth remove","data":{"backend":"file","path":")" + secretsFile().string() +
                              R"(","provider":"groq","status":"removed"},"next_actions":[],"ok":true,"schema_version":1})"
                              "\n");
    EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"zk-stored"})");
}

// lmstudio needs no key, so removal is refused with E041.
TEST_F(AuthRemoveCommandTest, ProvidersWithoutAKeyAndUnknownProviders) {
    auto local = runCorvane({"auth", "remove", "--provider", "lmstudio", "--yes"});
    EXPECT_EQ(local.status, 1);
    EXPECT_EQ(local.err,
              "Error [E041]: Provider lmstudio does not require an API key.\n"
              "  Hint: Choose a cloud provider, or 9router when its endpoint requires a bearer token.\n");
    // Provider names are matched as given, so " zai" with a leading space is unknown, and the
    // message keeps both spaces.
    auto unknown = runCorvane({"auth", "remove", "--provider", " zai", "--json"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find(R"("code":"E001","message":"Unknown provider:  zai")"), std::string::npos)
        << unknown.out;
}

TEST_F(AuthRemoveCommandTest, StoreFailureIsE045) {
    store("{broken");
    // The store cannot parse "{broken", so removal fails with E045 and the file is not rewritten.
    auto result = runCorvane({"auth", "remove", "--provider", "zai", "--yes"});
    EXPECT_EQ(result.status, 1);
    // rfind with start position 0 checks that the error begins with this prefix, and the text
    // after it is left free.
    EXPECT_EQ(result.err.rfind("Error [E045]: Failed to delete API key for provider zai: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("  Hint: Verify secrets store permissions and retry.\n"), std::string::npos);
    EXPECT_EQ(fileText(), "{broken");
}

// Only "y" or "yes", in any case and with surrounding spaces, confirms. "ye", "n", "no", a blank
// line and end of input all cancel. Every answer exits 0, and the file is reseeded each round so
// the cases stay apart.
TEST_F(AuthRemoveCommandTest, ConfirmationOnTheTerminal) {
    struct Case {
        std::string answer;
        bool endOfInput;
        bool confirms;
    };
    for (const Case& c : {Case{"y\n", false, true}, Case{"yes\n", false, true}, Case{"Y\n", false, true},
                          Case{"  YES \n", false, true}, Case{"ye\n", false, false}, Case{"n\n", false, false},
                          Case{"no\n", false, false}, Case{"\n", false, false}, Case{"", true, false}}) {
        SCOPED_TRACE(c.answer);
        store(R"({"ZAI_API_KEY":"zk-stored"})");
        auto run = testing::runOnTerminal({CORVANE_BINARY, "auth", "remove", "--provider", "zai"},
                                          {{"Remove stored API key for zai? [y/N]: ", c.answer, c.endOfInput}});
        ASSERT_TRUE(run.completed) << run.transcript;
        EXPECT_EQ(run.exitStatus, 0) << run.transcript;
        if (c.confirms) {
            EXPECT_NE(run.transcript.find("Removed API key for zai from file backend at"), std::string::npos);
            // Removing the only key leaves an empty JSON object, not a missing file.
            EXPECT_EQ(fileText(), "{}");
        } else {
            EXPECT_NE(run.transcript.find("Cancelled key removal for zai."), std::string::npos) << run.transcript;
            EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"zk-stored"})");
        }
    }
}

}  // namespace
}  // namespace corvane
