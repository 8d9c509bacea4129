/*
 * Runs the `auth set` binary in a temporary home and checks the stored file, its permissions and
 * the exact output. The tests cover where the key comes from (--key, --stdin or a hidden prompt),
 * with trimming, length and character rules, plus per-provider rules. They also check JSON replies
 * that never echo the key, an unwritable store, six concurrent writers, and the fallback to the
 * configuration file when no session bus exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/platform/files.hpp"
#include "support/child_process.hpp"
#include "support/process_runner.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

using testing::ProcessOptions;
using testing::runCorvane;

// A z.ai key of 25 characters, above the 20-character minimum tested below.
constexpr const char* zaiKey = "zk-0123456789abcdefghijkl";

class AuthSetCommandTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::filesystem::path secretsFile() const { return home.secretsDir() / "secrets.json"; }
    std::string fileText() const { return testing::fileBytes(secretsFile()).value_or("<missing>"); }
    // Builds options whose input is written to the child's standard input.
    static ProcessOptions withInput(const std::string& input) {
        ProcessOptions options;
        options.input = input;
        return options;
    }
};

TEST_F(AuthSetCommandTest, StoresFromStandardInputInAPrivateFile) {
    // The surrounding spaces and the trailing newline are trimmed before the key is stored.
    auto result = runCorvane({"auth", "set", "--provider", "zai", "--stdin"}, withInput(std::string("  ") + zaiKey + " \n"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Stored API key for zai in file backend at " + secretsFile().string() + ".\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fileText(), std::string(R"({"ZAI_API_KEY":")") + zaiKey + "\"}");
    struct stat info {};
    ASSERT_EQ(::stat(secretsFile().c_str(), &info), 0);
    // The 0777 mask drops the file-type bits. The file must be 0600 and its directory 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.secretsDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AuthSetCommandTest, KeySourcesAndTheirFailures) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string err;
        // When empty, the case must print nothing and leave no secrets file behind.
        std::optional<std::string> stored;  // the file's value for the provider afterwards
    };
    const std::string noInputError =
        "Error [E042]: No API key input provided and stdin is not a TTY.\n"
        "  Hint: Use --stdin for non-interactive secrets, or --key only when shell history retention is acceptable.\n";
    const std::string emptyError =
        "Error [E040]: API key is empty or whitespace-only.\n"
        "  Hint: Pass a valid key with --stdin, or re-enter it interactively.\n";
    // 16384 bytes is accepted and one byte more gives E046, both through --key and on stdin.
    // Padding on stdin is trimmed before the length is checked.
    const std::string longest(16384, 'k');
    const std::string tooLongError =
        "Error [E046]: API key is too long.\n  Hint: Re-enter the API key on one line.\n";
    const std::vector<Case> cases = {
        {"longest key option", {"--provider", "openai", "--key", longest}, "", 0, "", longest},
        {"longest key on stdin, padded", {"--provider", "openai", "--stdin"}, "  " + longest + "  \n", 0, "", longest},
        {"key option one byte too long", {"--provider", "openai", "--key", longest + "k"}, "", 1, tooLongError,
         std::nullopt},
        {"stdin key one byte too long", {"--provider", "openai", "--stdin"}, longest + "k\n", 1, tooLongError,
         std::nullopt},
        {"key option wins and is trimmed", {"--provider", "openai", "--key", "  sk-a  ", "--stdin"}, "sk-from-stdin\n",
         0, "", "sk-a"},
        {"blank key option with stdin", {"--provider", "openai", "--key", "   ", "--stdin"}, "sk-from-stdin\n", 1,
         emptyError, std::nullopt},
        {"empty key option", {"--provider", "openai", "--key", ""}, "", 1, emptyError, std::nullopt},
        {"first line of two", {"--provider", "openai", "--stdin"}, "sk-first\nsk-second\n", 0, "", "sk-first"},
        {"line without line break", {"--provider", "openai", "--stdin"}, "sk-last", 0, "", "sk-last"},
        {"empty stdin", {"--provider", "openai", "--stdin"}, "", 1, emptyError, std::nullopt},
        {"no source and no terminal", {"--provider", "openai"}, "sk-never-read\n", 1, noInputError, std::nullopt},
        {"one character for openai", {"--provider", "openai", "--key", "x"}, "", 0, "", "x"},
        {"zai with 19 characters",
         {"--provider", "zai", "--key", " 0123456789abcdefghi\n"},
         "",
         1,
         "Error [E046]: Z.ai API keys must be at least 20 characters long.\n  Hint: Re-enter the full Z.ai API key.\n",
         std::nullopt},
        {"zai with 20 characters", {"--provider", "zai", "--key", "0123456789abcdefghij"}, "", 0, "",
         "0123456789abcdefghij"},
        {"header injection",
         {"--provider", "openai", "--key", "sk-a\r\nX-Injected: yes"},
         "",
         1,
         "Error [E046]: API key contains control characters.\n"
         "  Hint: Re-enter the API key on one line without control characters.\n",
         std::nullopt},
        {"local provider without a key",
         {"--provider", "ollama", "--key", "k"},
         "",
         1,
         "Error [E041]: Provider ollama does not require an API key.\n"
         "  Hint: Choose a cloud provider, or 9router when its endpoint requires a bearer token.\n",
         std::nullopt},
        {"unknown provider",
         {"--provider", "ZAI", "--key", "k"},
         "",
         1,
         "Error [E001]: Unknown provider: ZAI\n  Hint: Valid: zai, openrouter, openai, xai, chutes, groq, cerebras, "
         "omlx, google, deepseek, moonshot, meta, mistral, minimax, minimax-cn, qwen, 9router, ollama, lmstudio\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no secrets directory, so a file left by an earlier case cannot
        // satisfy the "nothing stored" check.
        std::filesystem::remove_all(home.secretsDir());
        std::vector<std::string> arguments{"auth", "set"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto result = runCorvane(arguments, withInput(c.input));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        // Every case begins with "--provider", so element 1 is the provider name used in the
        // success message.
        const std::string provider = c.arguments[1];
        if (c.stored) {
            EXPECT_EQ(result.out, "Stored API key for " + provider + " in file backend at " + secretsFile().string() + ".\n");
            // The stored value is looked for in quotes, so a trimmed key is matched whole.
            EXPECT_NE(fileText().find("\"" + *c.stored + "\""), std::string::npos) << fileText();
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(std::filesystem::exists(secretsFile()));
        }
    }
}

// omlx accepts a key and stores it as OMLX_API_KEY, while ollama and lmstudio refuse one.
TEST_F(AuthSetCommandTest, LocalServerKeyIsStoredUnderItsOwnName) {
    auto result = runCorvane({"auth", "set", "--provider", "omlx", "--key", "local-token"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fileText(), R"({"OMLX_API_KEY":"local-token"})");
}

TEST_F(AuthSetCommandTest, JsonResultNamesTheBackendAndNeverTheKey) {
    auto stored = runCorvane({"auth", "set", "--provider", "zai", "--stdin", "--json"}, withInput(std::string(zaiKey) + "\n"));
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(stored.out, R"({"command":"auth set","data":{"backend":"file","path":")" + secretsFile().string() +
                              R"(","provider":"zai","status":"stored"},"next_actions":[],"ok":true,"schema_version":1})"
                              "\n");
    // A 13-character z.ai key is refused in JSON form. The reply carries the code, message and
    // hint, and the key itself must not appear anywhere in it.
    auto refused = runCorvane({"auth", "set", "--provider", "zai", "--key", "too-short-key", "--json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              R"({"command":"auth set","error":{"code":"E046","message":"Z.ai API keys must be at least 20 characters long.","recoverable":true,"suggestion":"Re-enter the full Z.ai API key."},"next_actions":[],"ok":false,"schema_version":1})"
              "\n");
    EXPECT_EQ(refused.out.find("too-short-key"), std::string::npos);
}

TEST_F(AuthSetCommandTest, StoreFailureIsReportedWithoutTheKey) {
    // A regular file where the secrets directory should be makes the write fail with E043. The
    // error must not contain the key.
    std::ofstream(home.secretsDir()) << "a file where the secrets folder should be";
    auto result = runCorvane({"auth", "set", "--provider", "zai", "--key", zaiKey});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Error [E043]: Failed to write API key for provider zai: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\n  Hint: Verify secrets store permissions and retry.\n"), std::string::npos);
    EXPECT_EQ(result.err.find(zaiKey), std::string::npos);
}

// Six processes store different providers at once. Every name must survive in the final file, so
// no write may drop another's key.
TEST_F(AuthSetCommandTest, SixConcurrentRunsKeepEveryKey) {
    const std::vector<std::string> providers{"openai", "groq", "xai", "mistral", "deepseek", "qwen"};
    std::vector<int> pids;
    for (const auto& provider : providers)
        pids.push_back(testing::startProcess({CORVANE_BINARY, "auth", "set", "--provider", provider, "--stdin"}, {},
                                             "key-for-" + provider + "\n"));
    for (int pid : pids) EXPECT_EQ(testing::waitProcess(pid), 0);
    const std::string text = fileText();
    for (const auto& name : {"OPENAI_API_KEY", "GROQ_API_KEY", "XAI_API_KEY", "MISTRAL_API_KEY", "DEEPSEEK_API_KEY",
                             "QWEN_API_KEY"})
        EXPECT_NE(text.find(name), std::string::npos) << name << " lost: " << text;
}

TEST_F(AuthSetCommandTest, WithoutASessionBusTheDefaultStoreUsesTheConfigurationFile) {
    // With no secrets directory override and no session bus, the default store writes to the
    // configuration directory's secrets.json.
    home.setEnv("CORVANE_SECRETS_DIR", std::nullopt);
    home.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    home.setEnv("XDG_RUNTIME_DIR", home.root().string());
    const auto file = home.configDir() / "secrets.json";
    auto stored = runCorvane({"auth", "set", "--provider", "zai", "--stdin"}, withInput(std::string(zaiKey) + "\n"));
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "Stored API key for zai in file backend at " + file.string() + ".\n");
    EXPECT_EQ(testing::fileBytes(file), std::string(R"({"ZAI_API_KEY":")") + zaiKey + "\"}");

    auto removed = runCorvane({"auth", "remove", "--provider", "zai", "--yes"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // Removal then names the combined keychain and file backend, yet still empties the file.
    EXPECT_EQ(removed.out, "Removed API key for zai from keychain+file-fallback backend.\n");
    EXPECT_EQ(testing::fileBytes(file), "{}");
}

// The typed key must not appear in the transcript, so the prompt does not echo it.
TEST_F(AuthSetCommandTest, HiddenPromptOnTheTerminal) {
    auto typed = testing::runOnTerminal({CORVANE_BINARY, "auth", "set", "--provider", "openai"},
                                        {{"Enter API key for openai: ", "sk-typed-secret\n"}});
    ASSERT_TRUE(typed.completed) << typed.transcript;
    EXPECT_EQ(typed.exitStatus, 0) << typed.transcript;
    EXPECT_EQ(typed.transcript.find("sk-typed-secret"), std::string::npos) << "echoed: " << typed.transcript;
    EXPECT_NE(typed.transcript.find("Stored API key for openai in file backend at"), std::string::npos);
    EXPECT_EQ(fileText(), R"({"OPENAI_API_KEY":"sk-typed-secret"})");

    // A blank line at the prompt fails with E040.
    auto empty = testing::runOnTerminal({CORVANE_BINARY, "auth", "set", "--provider", "groq"},
                                        {{"Enter API key for groq: ", "\n"}});
    EXPECT_EQ(empty.exitStatus, 1);
    EXPECT_NE(empty.transcript.find("Error [E040]: API key is empty or whitespace-only."), std::string::npos);
    EXPECT_NE(empty.transcript.find("Hint: Pass a valid key with --stdin, or re-enter it interactively."),
              std::string::npos);

    // A local provider is refused before anything is asked.
    auto local = testing::runOnTerminal({CORVANE_BINARY, "auth", "set", "--provider", "ollama"}, {});
    // ollama is refused with E041 and no prompt is shown.
    EXPECT_EQ(local.exitStatus, 1);
    EXPECT_EQ(local.transcript.find("Enter API key"), std::string::npos);
    EXPECT_NE(local.transcript.find("E041"), std::string::npos);
}

}  // namespace
}  // namespace corvane
