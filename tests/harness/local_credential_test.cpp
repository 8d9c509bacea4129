/*
 * Tests how a local corvane credential is resolved and which source answered. The order is an
 * override directory from CORVANE_SECRETS_DIR, then a keychain lookup, then the default secrets
 * file under XDG_CONFIG_HOME or ~/.config. Special files in place of secrets.json are refused. The
 * tests also cover the source names, the shapes of the two placeholders, and how the Secret
 * Service reader picks a bus address and bounds its wait. A final fixture runs against a real
 * Secret Service session and skips itself when the needed programs are absent.
 */
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/proxy_client/secret_service_reader.hpp"
// Only for its constant: the cap corvane writes the secrets file under.
#include "core/secrets/file_secrets_provider.hpp"
#include "support/child_process.hpp"
#include "support/process_runner.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

namespace wayloft {
namespace {

using corvane::testing::SecretServiceSession;
using corvane::testing::TempHome;
using Source = CorvaneLocalCredential::Source;
namespace fs = std::filesystem;

// Creates the parent folders first and replaces any existing file; the stream is closed at the end
// of the statement.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(CorvaneLocalCredential, ResolutionTable) {
    struct Case {
        const char* name;
        Environment environment;  // "<root>" stands for the temporary folder
        std::optional<std::string> keychain;
        std::function<void(const fs::path& root)> arrange;
        std::optional<std::string> credential;
        Source source;
        bool keychainAsked;
    };
    // Returns an arrange step that writes secrets.json with the given text under root/where.
    const auto secrets = [](const std::string& where, const std::string& text) {
        return [=](const fs::path& root) { writeFile(root / where / "secrets.json", text); };
    };
    const auto nothing = [](const fs::path&) {};
    // The table shows these rules. A non-blank override decides the source even when its file is
    // missing, blank or a directory, and the keychain is then never asked. A blank keychain value
    // falls through to the file. A non-string member or non-object JSON spoils the whole file. An
    // empty or relative XDG_CONFIG_HOME falls back to ~/.config. In the large case the fixed text
    // is 11 + 38 = 49 characters, so the file is exactly maxSecretsFileBytes long and a file at
    // the cap is still read.
    const Case cases[] = {
        {"override with a tilde, blanks and a newline", {{"CORVANE_SECRETS_DIR", "  ~/private \n"}}, "kc",
         secrets("home/private", R"({"LITELLM_MASTER_KEY":"  tilde-key\n","OTHER":"x"})"), "tilde-key",
         Source::secretsDirectory, false},
        {"override without its file: the keychain is not asked", {{"CORVANE_SECRETS_DIR", "<root>/none"}}, "kc",
         nothing, std::nullopt, Source::secretsDirectory, false},
        {"override with a blank member", {{"CORVANE_SECRETS_DIR", "<root>/s"}}, "kc",
         secrets("s", R"({"LITELLM_MASTER_KEY":" \n"})"), std::nullopt, Source::secretsDirectory, false},
        {"override whose file is a directory", {{"CORVANE_SECRETS_DIR", "<root>/s"}}, "kc",
         [](const fs::path& root) { fs::create_directories(root / "s/secrets.json"); }, std::nullopt,
         Source::secretsDirectory, false},
        {"override of blanks only: the keychain is asked", {{"CORVANE_SECRETS_DIR", " \t\n"}}, "kc", nothing, "kc",
         Source::keychain, true},
        {"keychain value with a newline", {}, "kc-value\n", nothing, "kc-value", Source::keychain, true},
        {"keychain token within blanks", {}, "   tok   ", nothing, "tok", Source::keychain, true},
        {"blank keychain value: the default file is next", {{"XDG_CONFIG_HOME", "<root>/config"}}, " ",
         secrets("config/corvane", R"({"LITELLM_MASTER_KEY":"file-key"})"), "file-key", Source::secretsFile, true},
        {"another member holding a number spoils the file", {{"XDG_CONFIG_HOME", "<root>/config"}}, std::nullopt,
         secrets("config/corvane", R"({"LITELLM_MASTER_KEY":"file-key","PORT":4000})"), std::nullopt,
         Source::unavailable, true},
        {"a file that is no JSON object", {{"XDG_CONFIG_HOME", "<root>/config"}}, std::nullopt,
         secrets("config/corvane", R"(["LITELLM_MASTER_KEY","file-key"])"), std::nullopt, Source::unavailable, true},
        {"half a file", {{"XDG_CONFIG_HOME", "<root>/config"}}, std::nullopt,
         secrets("config/corvane", R"({"LITELLM_MASTER_KEY":"file-)"), std::nullopt, Source::unavailable, true},
        {"empty XDG_CONFIG_HOME: ~/.config", {{"XDG_CONFIG_HOME", ""}}, std::nullopt,
         secrets("home/.config/corvane", R"({"LITELLM_MASTER_KEY":"home-key"})"), "home-key", Source::secretsFile,
         true},
        {"relative XDG_CONFIG_HOME counts as unset", {{"XDG_CONFIG_HOME", "config"}}, std::nullopt,
         secrets("home/.config/corvane", R"({"LITELLM_MASTER_KEY":"home-key"})"), "home-key", Source::secretsFile,
         true},
        {"XDG_CONFIG_HOME trimmed with a tilde", {{"XDG_CONFIG_HOME", " ~/cfg\n"}}, std::nullopt,
         secrets("home/cfg/corvane", R"({"LITELLM_MASTER_KEY":"cfg-key"})"), "cfg-key", Source::secretsFile, true},
        {"nothing anywhere", {}, std::nullopt, nothing, std::nullopt, Source::unavailable, true},
        // The largest file corvane writes, far past 1 MiB.
        {"a file as large as corvane writes", {{"XDG_CONFIG_HOME", "<root>/config"}}, std::nullopt,
         secrets("config/corvane", R"({"FILLER":")" +
                                       std::string(CorvaneLocalCredential::maxSecretsFileBytes - 49, 'f') +
                                       R"(","LITELLM_MASTER_KEY":"big-file-key"})"),
         "big-file-key", Source::secretsFile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary folder for every case, so no case's files leak into the next.
        TempHome temp;
        c.arrange(temp.root());
        Environment environment;
        for (auto [name, value] : c.environment) {
            // Six is the length of "<root>"; only its first occurrence in a value is replaced.
            if (auto at = value.find("<root>"); at != std::string::npos) value.replace(at, 6, temp.root().string());
            environment[name] = value;
        }
        bool asked = false;
        // Records whether resolve consulted the keychain, which the table expects only when no
        // non-blank override is set.
        auto lookup = [&] {
            asked = true;
            return c.keychain;
        };
        // The home is passed explicitly, so "~" in the override or in XDG_CONFIG_HOME expands to
        // root/home.
        auto resolution = CorvaneLocalCredential::resolve(environment, lookup, temp.root() / "home");
        EXPECT_EQ(resolution.credential, c.credential);
        EXPECT_EQ(resolution.source, c.source);
        EXPECT_EQ(asked, c.keychainAsked);
        // value() gives the credential when there is one, else the fallback it is handed.
        EXPECT_EQ(resolution.value("placeholder"), c.credential.value_or("placeholder"));
    }
}

// wlft cannot link corvane's core; its cap is its own constant, kept to the writer's value here.
TEST(CorvaneLocalCredential, ReadsTheSecretsFileUnderTheCapCorvaneWritesItUnder) {
    EXPECT_EQ(CorvaneLocalCredential::maxSecretsFileBytes, corvane::FileSecretsProvider::maxFileBytes);
}

// Each arrangement puts a special file at secrets.json: a FIFO, a link to a FIFO, a link to a
// directory, and a link to /dev/zero. Resolution must return with no credential, still naming the
// override as its source. Passing nullptr as the lookup works because the override stops the
// keychain from ever being asked.
TEST(CorvaneLocalCredential, SpecialFilesAreNeverReadAndNeverHang) {
    TempHome temp;
    const fs::path directory = temp.root() / "s";
    fs::create_directories(directory);
    ASSERT_EQ(::mkfifo((temp.root() / "fifo").c_str(), 0600), 0);
    const auto arrangements = std::vector<std::function<void()>>{
        [&] { ASSERT_EQ(::mkfifo((directory / "secrets.json").c_str(), 0600), 0); },
        [&] { fs::create_symlink(temp.root() / "fifo", directory / "secrets.json"); },
        [&] { fs::create_directory_symlink(temp.root(), directory / "secrets.json"); },
        [&] { fs::create_symlink("/dev/zero", directory / "secrets.json"); },
    };
    for (const auto& arrange : arrangements) {
        // The previous arrangement left its secrets.json behind, and creating a FIFO or link over
        // it would fail.
        fs::remove(directory / "secrets.json");
        arrange();
        auto resolution = CorvaneLocalCredential::resolve({{"CORVANE_SECRETS_DIR", directory.string()}}, nullptr,
                                                          temp.root() / "home");
        EXPECT_EQ(resolution, (CorvaneLocalCredential::Resolution{std::nullopt, Source::secretsDirectory}));
    }
}

// No home is passed here. With WLFT_HOME pointing at another folder, the answer must still come
// from the file under root/home, not from the harness home.
TEST(CorvaneLocalCredential, DefaultsToTheRealHomeNotTheHarnessHome) {
    TempHome temp;
    temp.setEnv("WLFT_HOME", (temp.root() / "wayloft").string());
    writeFile(temp.root() / "wayloft/.config/corvane/secrets.json", R"({"LITELLM_MASTER_KEY":"harness-home"})");
    writeFile(temp.root() / "home/.config/corvane/secrets.json", R"({"LITELLM_MASTER_KEY":"real-home"})");
    auto resolution = CorvaneLocalCredential::resolve({}, [] { return std::nullopt; });
    EXPECT_EQ(resolution.credential, "real-home");
    EXPECT_EQ(resolution.source, Source::secretsFile);
}

TEST(CorvaneLocalCredential, SourcesAndPlaceholders) {
    // Every source survives a round trip through its raw name.
    for (auto source : {Source::secretsDirectory, Source::keychain, Source::secretsFile, Source::unavailable})
        EXPECT_EQ(CorvaneLocalCredential::source(CorvaneLocalCredential::rawValue(source)), source);
    EXPECT_EQ(CorvaneLocalCredential::rawValue(Source::secretsDirectory), "secrets_directory");
    // Name lookup is case-sensitive, and an empty name matches no source.
    EXPECT_EQ(CorvaneLocalCredential::source("Keychain"), std::nullopt);
    EXPECT_EQ(CorvaneLocalCredential::source(""), std::nullopt);
    // The engine's: a word, a hyphen and a word, 13 characters; Claude Code's: 10 lower-case letters.
    const std::string engine(CorvaneLocalCredential::enginePlaceholder);
    const std::string claude(CorvaneLocalCredential::claudeCodePlaceholder);
    EXPECT_EQ(engine.size(), 13u);
    EXPECT_EQ(std::count(engine.begin(), engine.end(), '-'), 1);
    EXPECT_TRUE(std::all_of(engine.begin(), engine.end(), [](char c) { return c == '-' || std::islower(c); }));
    EXPECT_NE(engine.front(), '-');
    EXPECT_NE(engine.back(), '-');
    EXPECT_EQ(claude.size(), 10u);
    EXPECT_TRUE(std::all_of(claude.begin(), claude.end(), [](char c) { return std::islower(c); }));
}

// A listening Unix socket that never answers.
struct SilentSocket {
    // A default of -1 covers the case where the constructor throws before the descriptor is
    // assigned.
    int fd = -1;
    explicit SilentSocket(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path instead of overflowing it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // A backlog of 16 lets client connections queue without ever being accepted. A failed bind
        // or listen throws, so a test never runs against a socket that is not listening.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
    }
    ~SilentSocket() { ::close(fd); }
    // A zero timeout makes poll only look. POLLIN on a listening socket means a connection is
    // queued, which is how a connection attempt is detected.
    bool hasPendingConnection() const {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }
};

// The working folder becomes the temporary root, so a relative "run" would reach the socket. The
// bus address is blank after trimming. The previous folder is restored before the assertions, so a
// failure cannot leave the process elsewhere.
TEST(SecretServiceReader, WithoutAUsableBusVariableNoConnectionIsTried) {
    TempHome temp;
    fs::create_directories(temp.root() / "run");
    SilentSocket bus(temp.root() / "run/bus");
    const fs::path previous = fs::current_path();
    fs::current_path(temp.root());
    temp.setEnv("DBUS_SESSION_BUS_ADDRESS", " \n");
    // A relative runtime folder is not used, though GLib would follow it to the socket.
    temp.setEnv("XDG_RUNTIME_DIR", "run");
    EXPECT_EQ(secret_service::sessionBusAddress(), std::nullopt);
    EXPECT_EQ(secret_service::password("corvane", "LITELLM_MASTER_KEY"), std::nullopt);
    auto resolution = CorvaneLocalCredential::resolve({}, nullptr, temp.root() / "home");
    fs::current_path(previous);
    EXPECT_EQ(resolution.source, Source::unavailable);
    EXPECT_FALSE(bus.hasPendingConnection());

    // An absolute runtime folder holding a bus socket yields a unix:path address for it.
    temp.setEnv("XDG_RUNTIME_DIR", (temp.root() / "run").string());
    EXPECT_EQ(secret_service::sessionBusAddress(), "unix:path=" + (temp.root() / "run/bus").string());
    temp.setEnv("XDG_RUNTIME_DIR", (temp.root() / "home").string());  // no socket there
    EXPECT_EQ(secret_service::sessionBusAddress(), std::nullopt);
}

TEST(SecretServiceReader, AServiceThatNeverAnswersCostsTheBoundOnly) {
    TempHome temp;
    SilentSocket bus(temp.root() / "silent-bus");
    // The address names a socket that accepts connections but never replies, so only the 300 ms
    // bound can end the call.
    temp.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.root() / "silent-bus").string());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(secret_service::password("corvane", "LITELLM_MASTER_KEY", std::chrono::milliseconds(300)),
              std::nullopt);
    // Only against a hang: the bus's own limit for a call is 25 s, the socket never answers at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Skips unless both the session's programs and secret-tool exist. Otherwise it starts a private
// Secret Service session under the temporary root and exports its bus address, so lookups reach
// that session.
class SecretServiceCredential : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = SecretServiceSession::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
        if (!corvane::testing::commandExists("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
        session = std::make_unique<SecretServiceSession>(temp.root() / "session");
        temp.setEnv("DBUS_SESSION_BUS_ADDRESS", session->address());
    }
    // The secret goes to secret-tool on standard input. Items are keyed by service and account,
    // and the account is always LITELLM_MASTER_KEY.
    void store(const std::string& service, const std::string& value) {
        corvane::testing::ProcessOptions options;
        options.input = value;
        auto result = corvane::testing::runProcess(
            "/usr/bin/secret-tool",
            {"store", "--label=corvane credential", "service", service, "account", "LITELLM_MASTER_KEY"}, options);
        ASSERT_EQ(result.status, 0) << result.err;
    }
    // No override is set and the config folder lies under the temporary root, so resolution asks
    // the keychain first and then that folder's secrets file.
    CorvaneLocalCredential::Resolution resolve() {
        return CorvaneLocalCredential::resolve({{"XDG_CONFIG_HOME", (temp.root() / "config").string()}}, nullptr,
                                               temp.root() / "home");
    }

    TempHome temp;
    std::unique_ptr<SecretServiceSession> session;
};

TEST_F(SecretServiceCredential, AnItemOfTheServiceIsFoundAndALockedOneIsNot) {
    store("elsewhere", "other-service-key");
    // An item stored under another service does not match, and no file exists yet, so nothing is
    // available.
    EXPECT_EQ(resolve().source, Source::unavailable);
    store("corvane", " live-key\n");
    // The stored value's surrounding blank and newline are trimmed away.
    EXPECT_EQ(resolve(), (CorvaneLocalCredential::Resolution{"live-key", Source::keychain}));

    writeFile(temp.root() / "config/corvane/secrets.json", R"({"LITELLM_MASTER_KEY":"file-key"})");
    // A locked collection makes the keychain answer none, so resolution falls through to the
    // secrets file.
    session->lockLoginCollection();
    EXPECT_EQ(resolve(), (CorvaneLocalCredential::Resolution{"file-key", Source::secretsFile}));
    // Answered as none, never waited on for an unlock: with a minute to wait, the answer comes long before.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(secret_service::password("corvane", "LITELLM_MASTER_KEY", std::chrono::minutes(1)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace wayloft
