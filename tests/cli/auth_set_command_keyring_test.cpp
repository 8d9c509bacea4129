// `corvane auth set` and `auth remove` against a real Secret Service in a session of its own.
#include <gtest/gtest.h>

#include "core/platform/files.hpp"
#include "support/child_process.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

constexpr const char* zaiKey = "zk-keyring-0123456789abcdef";

// Runs inside dbus-run-session before each script: starts the keyring unlocked with a
// throw-away password and waits until it owns the service and has a default collection.
constexpr const char* keyringStart = R"(
echo -n throw-away-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/; do
  tries=$((tries + 1)); [ $tries -gt 200 ] && exit 91; sleep 0.05
done
)";

// Stores, reads back and removes keys with the keyring as the only store.
constexpr const char* sessionScript = R"(
printf '%s\n' "$KEY" | "$CORVANE" auth set --provider zai --stdin; echo "set-status:$?"
printf 'lookup:'; secret-tool lookup service corvane account ZAI_API_KEY; echo
"$CORVANE" auth set --provider groq --key groq-keyring-key --json; echo "json-status:$?"
"$CORVANE" auth remove --provider zai --yes; echo "remove-status:$?"
printf 'after-remove:'; secret-tool lookup service corvane account ZAI_API_KEY; echo "lookup-status:$?"
)";

// The login collection is locked before the commands run.
constexpr const char* lockedSessionScript = R"(
printf '%s\n' "$KEY" | "$CORVANE" auth set --provider zai --stdin >/dev/null || exit 92
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null || exit 93
"$CORVANE" auth set --provider zai --key replacement-key-0123456789 2>&1; echo "replace-status:$?"
"$CORVANE" auth set --provider groq --key groq-while-locked; echo "groq-status:$?"
)";

// Every file under `root` that holds `needle`.
std::vector<std::string> filesContaining(const std::filesystem::path& root, const std::string& needle) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!it->is_regular_file(error)) continue;
        auto contents = testing::fileBytes(it->path());
        if (contents && contents->find(needle) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

// Runs the script in a D-Bus session of its own, with the keyring as the only store.
testing::ProcessResult runInSession(const testing::TempHome& home, const char* script) {
    const auto runtime = home.root() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    testing::ProcessOptions options;
    options.environment = {{"CORVANE_SECRETS_DIR", std::nullopt},
                           {"CORVANE_KEYCHAIN_SERVICE", std::nullopt},
                           {"XDG_RUNTIME_DIR", runtime.string()},
                           {"CORVANE", CORVANE_BINARY},
                           {"KEY", zaiKey}};
    return testing::runProcess("/usr/bin/dbus-run-session", {"--", "sh", "-c", std::string(keyringStart) + script},
                               options);
}

TEST(AuthSetCommandKeyring, StoresInTheSecretServiceAndInNoFile) {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"})
        if (!testing::commandExists(program)) GTEST_SKIP() << program << " is not installed";
    for (const char* program : {"secret-tool", "dbus-send"})
        ASSERT_TRUE(testing::commandExists(program)) << program << " is needed (scripts/setup installs it)";

    testing::TempHome home;
    auto result = runInSession(home, sessionScript);
    const std::string& out = result.out;
    ASSERT_EQ(result.status, 0) << out << result.err;

    EXPECT_NE(out.find("Stored API key for zai in keychain backend.\nset-status:0\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("lookup:") + zaiKey + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"command":"auth set","data":{"backend":"keychain","provider":"groq","status":"stored"},)"
                       R"("next_actions":[],"ok":true,"schema_version":1})"
                       "\njson-status:0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Removed API key for zai from keychain+file-fallback backend.\nremove-status:0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("after-remove:lookup-status:1"), std::string::npos) << out;

    // The key went to the keyring alone: the fallback file holds no copy, and no file has it in the clear.
    EXPECT_EQ(testing::fileBytes(home.configDir() / "secrets.json"), "{}");
    EXPECT_TRUE(filesContaining(home.root(), zaiKey).empty());
    EXPECT_TRUE(filesContaining(home.root(), "groq-keyring-key").empty());
}

TEST(AuthSetCommandKeyring, LockedKeyringIsNeverUnlockedAndTheOutcomeIsReported) {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"})
        if (!testing::commandExists(program)) GTEST_SKIP() << program << " is not installed";
    ASSERT_TRUE(testing::commandExists("dbus-send")) << "dbus-send is needed (scripts/setup installs it)";

    testing::TempHome home;
    auto result = runInSession(home, lockedSessionScript);
    const std::string& out = result.out;
    ASSERT_EQ(result.status, 0) << out << result.err;

    // The stored item cannot be read back, so the replacement is not written anywhere.
    EXPECT_NE(out.find("Error [E043]: Failed to write API key for provider zai: Primary credential storage is "
                       "unavailable; replacement could not be verified. Unlock or repair primary storage and retry.\n"
                       "  Hint: Verify secrets store permissions and retry.\nreplace-status:1\n"),
              std::string::npos)
        << out;
    // A name the locked keyring does not hold goes to the private fallback file.
    const auto file = home.configDir() / "secrets.json";
    EXPECT_NE(out.find("Stored API key for groq in file backend at " + file.string() + ".\ngroq-status:0"),
              std::string::npos)
        << out;
    EXPECT_EQ(testing::fileBytes(file), R"({"GROQ_API_KEY":"groq-while-locked"})");
    EXPECT_TRUE(filesContaining(home.root(), "replacement-key-0123456789").empty());
}

}  // namespace
}  // namespace corvane
