/*
 * Tests the bare `auth` command's help text and how authBackendInfo names the store behind a
 * SecretsProvider. It covers a keychain with file fallback over a fake keychain, a file store
 * alone, a keychain alone and a provider of no known kind. The fallback's reported name and path
 * change with the operations just run on it, so the order of calls in that test matters.
 */
#include <gtest/gtest.h>

#include "cli/commands/auth/auth_support.hpp"
#include "core/secrets/fallback_secrets_provider.hpp"
#include "core/secrets/keychain_secrets_provider.hpp"
#include "support/fake_keychain.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

// Help must list both subcommands, with "set" found before "remove".
TEST(AuthCommand, AloneShowsItsSubcommands) {
    testing::TempHome home;
    auto result = testing::runCorvane({"auth"});
    EXPECT_EQ(result.status, 0);
    const auto set = result.out.find("set");
    const auto remove = result.out.find("remove");
    EXPECT_NE(set, std::string::npos) << result.out;
    EXPECT_NE(remove, std::string::npos);
    EXPECT_LT(set, remove);
}

// A provider of no kind authBackendInfo knows; each operation does nothing, so the report is
// "unknown" with no path.
class NoStore final : public SecretsProvider {
public:
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    void set(const std::string&, const std::string&) override {}
    void remove(const std::string&) override {}
    std::vector<std::string> list() override { return {}; }
};

// An untouched fallback store reports the combined name and no path, because no single file holds
// the keys yet.
TEST(AuthBackendInfo, NamesEachKindOfStore) {
    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    auto file = std::make_shared<FileSecretsProvider>(home.configDir());
    FallbackSecretsProvider fallback(std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain", file);

    auto info = cli::authBackendInfo(fallback);
    EXPECT_EQ(info.backend, "keychain+file-fallback");
    EXPECT_EQ(info.path, std::nullopt);

    // With the keychain unavailable, a set lands in the file, so the report becomes "file" with
    // the configuration directory's secrets.json.
    keychain->unavailable = true;
    fallback.set("ZAI_API_KEY", "k");
    info = cli::authBackendInfo(fallback);
    EXPECT_EQ(info.backend, "file");
    EXPECT_EQ(info.path, (home.configDir() / "secrets.json").string());

    keychain->unavailable = false;
    fallback.set("ZAI_API_KEY", "k");
    EXPECT_EQ(cli::authBackendInfo(fallback).backend, "keychain");
    // After a set through the working keychain the report is "keychain". A list() call alone then
    // changes it to "mixed", still with no path.
    fallback.list();
    info = cli::authBackendInfo(fallback);
    EXPECT_EQ(info.backend, "mixed");
    EXPECT_EQ(info.path, std::nullopt);
    // Removing the key returns the report to the combined name.
    fallback.remove("ZAI_API_KEY");
    EXPECT_EQ(cli::authBackendInfo(fallback).backend, "keychain+file-fallback");

    FileSecretsProvider fileOnly(home.secretsDir());
    info = cli::authBackendInfo(fileOnly);
    EXPECT_EQ(info.backend, "file");
    EXPECT_EQ(info.path, (home.secretsDir() / "secrets.json").string());

    EXPECT_EQ(cli::authBackendInfo(KeychainSecretsProvider("corvane", keychain)).backend, "keychain");
    EXPECT_EQ(cli::authBackendInfo(NoStore()).backend, "unknown");
    EXPECT_EQ(cli::authBackendInfo(NoStore()).path, std::nullopt);
}

}  // namespace
}  // namespace corvane
