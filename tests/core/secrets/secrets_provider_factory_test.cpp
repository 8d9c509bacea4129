#include "core/secrets/secrets_provider_factory.hpp"

#include <gtest/gtest.h>

#include "core/secrets/fallback_secrets_provider.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

TEST(SecretsProviderFactory, SecretsDirectorySelectsAFileOnlyStore) {
    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    struct Case {
        std::string value;
        std::filesystem::path expected;
    };
    for (const Case& c : {Case{home.secretsDir().string(), home.secretsDir() / "secrets.json"},
                          Case{"  " + home.secretsDir().string() + "\n", home.secretsDir() / "secrets.json"},
                          Case{"~/vault", home.root() / "home" / "vault" / "secrets.json"}}) {
        home.setEnv("CORVANE_SECRETS_DIR", c.value);
        home.setEnv("CORVANE_KEYCHAIN_SERVICE", "ignored-here");
        auto store = SecretsProviderFactory::make(keychain);
        auto* file = dynamic_cast<FileSecretsProvider*>(store.get());
        ASSERT_NE(file, nullptr) << c.value;
        EXPECT_EQ(file->secretsFileURL(), c.expected);
        store->set("ZAI_API_KEY", "k");
        store->get("ZAI_API_KEY");
        store->list();
        store->remove("ZAI_API_KEY");
    }
    EXPECT_EQ(keychain->calls(), 0);
}

TEST(SecretsProviderFactory, OtherwiseKeychainFirstWithTheConfigurationFileBehind) {
    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    struct Case {
        std::optional<std::string> secretsDir;
        std::optional<std::string> service;
        std::string expectedService;
    };
    for (const Case& c : {Case{std::nullopt, std::nullopt, "corvane"}, Case{" \t\n", " ", "corvane"},
                          Case{"", "  team-keys \n", "team-keys"}}) {
        home.setEnv("CORVANE_SECRETS_DIR", c.secretsDir);
        home.setEnv("CORVANE_KEYCHAIN_SERVICE", c.service);
        auto store = SecretsProviderFactory::make(keychain);
        auto* fallback = dynamic_cast<FallbackSecretsProvider*>(store.get());
        ASSERT_NE(fallback, nullptr);
        EXPECT_EQ(fallback->fallbackFileURL(), home.configDir() / "secrets.json");
        EXPECT_EQ(fallback->lastResolvedBackendLabel(), std::nullopt);
        store->set("ZAI_API_KEY", "k-" + c.expectedService);
        EXPECT_EQ(keychain->stored(c.expectedService, "ZAI_API_KEY"), "k-" + c.expectedService);
    }
}

TEST(SecretsProviderFactory, EveryCallMakesANewStore) {
    testing::TempHome home;
    home.setEnv("CORVANE_SECRETS_DIR", std::nullopt);
    auto keychain = std::make_shared<testing::FakeKeychain>();
    auto first = SecretsProviderFactory::make(keychain);
    first->set("ZAI_API_KEY", "k");
    auto second = SecretsProviderFactory::make(keychain);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(dynamic_cast<FallbackSecretsProvider&>(*second).lastResolvedBackendLabel(), std::nullopt);
}

}  // namespace
}  // namespace corvane
