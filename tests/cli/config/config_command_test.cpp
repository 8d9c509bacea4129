// config install|status|remove through the real binary, in a home of its own.
#include "cli/commands/config/config_command.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <filesystem>
#include <fstream>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/commands/config/xcode_config_manager.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/property_list.hpp"
#include "support/ed25519_signer.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_port.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using cli::XcodeConfigManager::settingsFileURL;
using testing::runCorvane;

// Reads the API-key override straight from the com.apple.dt.Xcode defaults domain under the test's
// home. Each test therefore checks what the binary left on disk rather than what it reported;
// std::nullopt means the key is absent.
std::optional<std::string> overrideValue() {
    return UserDefaults("com.apple.dt.Xcode").string("IDEChatClaudeAgentAPIKeyOverride");
}

// Runs one full cycle through the binary: install against a port nobody listens on, then status,
// then remove twice. The second remove must be a clean no-op that reports not-installed.
TEST(ConfigCommandTest, InstallStatusRemoveRoundTrip) {
    testing::TempHome home;
    // A free loopback port with nothing bound makes the reachability probe fail. That is why
    // proxy_reachable is false and the first next action is start_proxy.
    const auto port = testing::freeLoopbackPort();
    const auto portText = std::to_string(port);

    const auto install = runCorvane({"config", "install", "--port", portText, "--json"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // The envelope nests the command's fields under "data" and its suggested follow-ups under
    // "next_actions". value() aborts the test if stdout is not one JSON object.
    const auto envelope = json::tryParseObject(install.out).value();
    const auto& data = envelope.at("data").as_object();
    EXPECT_EQ(data.at("status"), "installed");
    EXPECT_EQ(data.at("installed"), true);
    EXPECT_EQ(data.at("proxy_reachable"), false);
    EXPECT_EQ(data.at("settings_file_present"), true);
    EXPECT_EQ(data.at("defaults_override_present"), true);
    // Compared with the path the test process computes itself, so the binary and the test must
    // agree on the settings location under the temporary home.
    EXPECT_EQ(data.at("settings_path"), settingsFileURL().string().c_str());
    EXPECT_EQ(envelope.at("next_actions").as_array().at(0).as_object().at("id"), "start_proxy");

    // No proxy answered: the stored local credential is the token.
    const auto settings = testing::fileBytes(settingsFileURL()).value();
    const auto token = json::tryParseObject(settings).value().at("env").as_object().at("ANTHROPIC_AUTH_TOKEN");
    ASSERT_TRUE(token.is_string());
    // rfind(prefix, 0) == 0 is a starts-with check: with no proxy answering, the token must begin
    // with "cvnlocal_".
    EXPECT_EQ(std::string(token.as_string()).rfind("cvnlocal_", 0), 0u);
    // The file must be byte-for-byte what settingsText renders for this port and token. Any change
    // to the file's format has to go through settingsText, or this comparison breaks.
    EXPECT_EQ(settings, cli::XcodeConfigManager::settingsText(port, std::string(token.as_string())));
    // The last byte is the closing brace, so no trailing newline is written after the JSON.
    EXPECT_EQ(settings.back(), '}');
    // Masking with perms::all drops everything but the mode bits. The file holding the token must
    // be exactly owner read and write, i.e. 0600.
    EXPECT_EQ(fs::status(settingsFileURL()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Install writes a single space as the override value, not the token.
    EXPECT_EQ(overrideValue(), " ");

    const auto status = runCorvane({"config", "status"});
    // status prints four lines in this order. The base URL line is read back from the installed
    // settings and carries the same port that was installed.
    EXPECT_EQ(status.out, "Xcode config is installed.\nsettings.json: present\ndefaults override: present\n"
                          "ANTHROPIC_BASE_URL: http://127.0.0.1:" + portText + "\n");

    const auto removed = runCorvane({"config", "remove"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "Xcode config removed. If Xcode is open, quit and relaunch Xcode for changes to take effect.\n");
    // remove deletes the settings file but leaves its folder in place.
    EXPECT_FALSE(fs::exists(settingsFileURL()));
    EXPECT_TRUE(fs::exists(settingsFileURL().parent_path()));
    EXPECT_EQ(overrideValue(), std::nullopt);

    // The second remove finds nothing, yet still answers in JSON with both removed flags false and
    // status not-installed.
    const auto again = runCorvane({"config", "remove", "--json"});
    const auto againData = json::tryParseObject(again.out).value().at("data").as_object();
    EXPECT_EQ(againData.at("status"), "not-installed");
    EXPECT_EQ(againData.at("settings_removed"), false);
    EXPECT_EQ(againData.at("defaults_override_removed"), false);
    EXPECT_EQ(runCorvane({"config", "status"}).out, "Xcode config is not installed.\n");
}

// Covers the two text outcomes of install. With no proxy on the port it adds a WARNING line naming
// the exact start command; with a proxy answering, that line is absent.
TEST(ConfigCommandTest, TextInstallWarnsWithoutProxyAndUsesPlaceholderForOpenProxy) {
    testing::TempHome home;
    const auto port = testing::freeLoopbackPort();
    const auto text = runCorvane({"config", "install", "-p", std::to_string(port)});
    EXPECT_EQ(text.out, "Xcode config installed. Routing to 127.0.0.1:" + std::to_string(port) +
                            ".\nWARNING: No proxy responded on 127.0.0.1:" + std::to_string(port) +
                            ". Start one with 'corvane start --port " + std::to_string(port) +
                            "'.\nIf Xcode is open, quit and relaunch Xcode for changes to take effect.\n");

    testing::FakeUpstream proxy;
    // The fake answers every request with an empty model list that declares no authentication. The
    // installer then writes a fixed placeholder token instead of a cvnlocal_ credential, as the
    // comparison below shows.
    proxy.setFallback([](const testing::RecordedRequest&) {
        return testing::FakeReply::json(200, R"({"data":[],"corvane_authentication":"none"})");
    });
    const auto open = runCorvane({"config", "install", "--port", std::to_string(proxy.port())});
    EXPECT_EQ(open.out, "Xcode config installed. Routing to 127.0.0.1:" + std::to_string(proxy.port()) +
                            ".\nIf Xcode is open, quit and relaunch Xcode for changes to take effect.\n");
    // Unlike the first test, the settings file here is rendered with the literal placeholder
    // "harbor-offline-nobearer" as its token.
    EXPECT_EQ(testing::fileBytes(settingsFileURL()),
              cli::XcodeConfigManager::settingsText(proxy.port(), "harbor-offline-nobearer"));
}

// The override alone is enough for status to report installed. With settings.json missing, the
// text form prints the base URL as "(unknown)" and the JSON form leaves base_url out entirely.
TEST(ConfigCommandTest, StatusWithOnlyTheOverride) {
    testing::TempHome home;
    UserDefaults("com.apple.dt.Xcode").set("IDEChatClaudeAgentAPIKeyOverride", boost::json::value("x"));
    EXPECT_EQ(runCorvane({"config", "status"}).out,
              "Xcode config is installed.\nsettings.json: missing\ndefaults override: present\n"
              "ANTHROPIC_BASE_URL: (unknown)\n");
    const auto json = runCorvane({"config", "status", "--json"});
    const auto data = json::tryParseObject(json.out).value().at("data").as_object();
    EXPECT_FALSE(data.contains("base_url"));
    EXPECT_EQ(data.at("status"), "installed");
}

TEST(ConfigCommandTest, BadPortsAndUnwritableFolder) {
    testing::TempHome home;
    // 1023 is the first port below the accepted range. It is refused with exit status 1 and code
    // E030, and nothing is written.
    const auto low = runCorvane({"config", "install", "--port", "1023"});
    EXPECT_EQ(low.status, 1);
    EXPECT_EQ(low.err, "Error [E030]: Invalid port 1023 for Xcode config.\n  Hint: Use a port in the range 1024-65535.\n");
    EXPECT_FALSE(fs::exists(settingsFileURL()));
    // 65536 is refused with status 64, not the 1 of the range error above; only the status is
    // checked here.
    EXPECT_EQ(runCorvane({"config", "install", "--port", "65536"}).status, 64);

    // A file where Xcode's folder should be.
    fs::create_directories(settingsFileURL().parent_path().parent_path().parent_path());
    std::ofstream(settingsFileURL().parent_path().parent_path()) << "in the way";
    // With --json the failure appears on stdout as an "error" object with code, message and
    // suggestion, while the exit status stays 1.
    const auto failed = runCorvane({"config", "install", "--port", "4000", "--json"});
    EXPECT_EQ(failed.status, 1);
    const auto error = json::tryParseObject(failed.out).value().at("error").as_object();
    EXPECT_EQ(error.at("code"), "E031");
    EXPECT_EQ(std::string(error.at("message").as_string()).rfind("Failed to install Xcode config: ", 0), 0u);
    EXPECT_EQ(error.at("suggestion"), "Check that ~/Library/Developer/Xcode/CodingAssistant is writable.");
    // The failed install leaves no override behind either. Because the override alone makes status
    // report installed, a leftover would misreport a half-done install.
    EXPECT_EQ(overrideValue(), std::nullopt);
}

// Xcode's defaults domain is written by other programs. Every road that reads its state reads it
// through the same status; a change of one key never rewrites what it cannot keep as it is.
fs::path xcodeDomain() { return paths::preferencesDirectory() / "com.apple.dt.Xcode.plist"; }
// The start of an XML plist that already holds the override key with its single-space value, as an
// install leaves it. Each case appends more content and the closing tags.
const std::string domainHead = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                               "<key>IDEChatClaudeAgentAPIKeyOverride</key><string> </string>";

// Each case is a domain file that cannot be read faithfully. status must treat it as not installed
// instead of failing, install must fail with E031 and the read reason, and remove must succeed
// without changing a byte.
TEST(ConfigCommandTest, XcodeDomainWithANulInsideATextReadsAsDamaged) {
    testing::TempHome home;
    // The XML case embeds a NUL inside a string value. The (pointer, 3) constructor is needed to
    // keep that NUL, where a plain literal would end at it.
    const std::pair<const char*, std::string> cases[] = {
        {"XML string", domainHead + "<key>k</key><string>" + std::string("a\0b", 3) + "</string></dict></plist>"},
        // {"a\0b" (UTF-16): "v"}, its offsets in 16 bytes, which libplist reads by their low bytes.
        {"binary key, offsets in 16 bytes",
         testing::bytesFromHex("62706c6973743030d10102630061000000625176000000000000000000000000000000080000000000"
                               "000000000000000000000b0000000000000000000000000000001200000000000010010000000000"
                               "00000300000000000000000000000000000014")},
    };
    for (const auto& [name, bytes] : cases) {
        // Tags each failure with the case name, since both cases run the same assertions.
        SCOPED_TRACE(name);
        testing::writeRaw(xcodeDomain(), bytes);

        const auto text = runCorvane({"config", "status"});
        EXPECT_EQ(text.status, 0) << text.err;
        // Although domainHead holds the override, a domain that cannot be read counts as having
        // none.
        EXPECT_EQ(text.out, "Xcode config is not installed.\n");
        const auto json = runCorvane({"config", "status", "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json::tryParseObject(json.out).value().at("data").at("defaults_override_present"), false);

        const auto install = runCorvane({"config", "install", "--port", std::to_string(testing::freeLoopbackPort()), "--json"});
        EXPECT_EQ(install.status, 1) << install.out << install.err;
        const auto error = json::tryParseObject(install.out).value().at("error").as_object();
        EXPECT_EQ(error.at("code"), "E031");
        // The failed write is reported with the command and its arguments, ending in the
        // single-space value, followed by the reason and the assurance that the domain was left
        // unchanged.
        EXPECT_EQ(error.at("message"), "Failed to install Xcode config: defaults command failed (write com.apple.dt.Xcode "
                                       "IDEChatClaudeAgentAPIKeyOverride  ): The preferences of domain com.apple.dt.Xcode "
                                       "could not be read; they were left unchanged.");
        EXPECT_EQ(runCorvane({"config", "remove"}).status, 0);
        // remove exits 0 and still leaves the file byte-identical, so it does not rewrite a domain
        // it could not read.
        EXPECT_EQ(testing::readAll(xcodeDomain()), bytes);
    }
}

// Keys and values that are not valid UTF-8 make install refuse rather than rewrite the domain in a
// lossy form. The file keeps every byte and no override is set.
TEST(ConfigCommandTest, InstallLeavesADomainItCannotWriteBackUnchanged) {
    testing::TempHome home;
    // The binary writer would cut both at their first byte that is not UTF-8: "Theme\xD9" would
    // become a second "Theme" and "caf\xE9 menu" would become "caf".
    const std::string bytes = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                              "<key>Theme\xD9</key><string>Dark</string><key>Theme</key><string>Light</string>"
                              "<key>Menu</key><string>caf\xE9 menu</string></dict></plist>";
    testing::writeRaw(xcodeDomain(), bytes);
    const auto install = runCorvane({"config", "install", "--port", std::to_string(testing::freeLoopbackPort())});
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.err, "Error [E031]: Failed to install Xcode config: defaults command failed (write "
                           "com.apple.dt.Xcode IDEChatClaudeAgentAPIKeyOverride  ): The preferences of domain "
                           "com.apple.dt.Xcode hold text that is not UTF-8; they were left unchanged.\n"
                           "  Hint: Check that ~/Library/Developer/Xcode/CodingAssistant is writable.\n");
    EXPECT_EQ(testing::readAll(xcodeDomain()), bytes);
    EXPECT_EQ(overrideValue(), std::nullopt);
}

}  // namespace
}  // namespace corvane
