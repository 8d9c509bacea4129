/*
 * Tests for `ProviderCredentialResolver::resolve`. It takes an optional provider id, explicit key
 * and base-URL override, plus a secrets store and an environment map, and returns a variant. The
 * variant holds a resolved credential, a selection prompt, an unknown provider, a missing key, or
 * an invalid URL. The tests also cover the helpers that classify override hosts, check private
 * IPv4 addresses and normalise base URLs. Each case uses a fresh temporary home and an in-memory
 * store that records every read.
 */
#include "core/config/provider_credential_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "support/temp_home.hpp"

namespace corvane {
namespace {

// An in-memory secrets store that logs each key read, so tests can prove the store was never
// touched. It throws when `failing` is set, so tests can simulate a store that cannot be read.
class MemorySecrets : public SecretsProvider {
public:
    std::map<std::string, std::string> values;
    bool failing = false;
    std::vector<std::string> reads;

    std::optional<std::string> get(const std::string& key) override {
        // The read is logged before the throw, so failed reads are counted too.
        reads.push_back(key);
        if (failing) throw std::runtime_error("store locked");
        auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::string& key, const std::string& value) override { values[key] = value; }
    void remove(const std::string& key) override { values.erase(key); }
    std::vector<std::string> list() override { return {}; }
};

using namespace ProviderCredentialResolver;

class ProviderCredentialResolverTest : public ::testing::Test {
protected:
    testing::TempHome home;
    MemorySecrets secrets;
};

TEST_F(ProviderCredentialResolverTest, PromptWithoutConfiguredProvidersHasOnlyTheTwoActions) {
    auto resolution = resolve(std::nullopt, std::nullopt, std::nullopt, secrets, {});
    auto* prompt = std::get_if<ProviderSelectionPrompt>(&resolution);
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(prompt->availableProviders.empty());
    EXPECT_EQ(prompt->addNewAPIKeyIndex, 1);
    EXPECT_EQ(prompt->addNewProviderIndex, 2);
    // With no providers found, the two fixed actions are numbered 1 and 2. Their indices always
    // come right after the listed providers.
    EXPECT_EQ(prompt->humanList(), "Available current providers:\n1. Add new API key\n2. Add new provider");
}

TEST_F(ProviderCredentialResolverTest, SeveralConfiguredProvidersAreOfferedInTableOrder) {
    secrets.values["ZAI_API_KEY"] = "zai-stored-key-0123456789";
    // Z.ai, found in the store, and OpenAI, found in the environment, are listed in the provider
    // table's order, not by where each key was found.
    auto resolution = resolve(std::nullopt, std::nullopt, std::nullopt, secrets, {{"OPENAI_API_KEY", "sk-env"}});
    auto* prompt = std::get_if<ProviderSelectionPrompt>(&resolution);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->humanList(),
              "Available current providers:\n1. Z.ai (Key found)\n2. OpenAI (Key found)\n3. Add new API key\n"
              "4. Add new provider");
}

TEST_F(ProviderCredentialResolverTest, BlankEnvironmentValueIsNeitherConfiguredNorUsed) {
    // An environment value made only of spaces does not count as a configured provider, so the
    // prompt is returned.
    auto none = resolve(std::nullopt, std::nullopt, std::nullopt, secrets, {{"OPENAI_API_KEY", "   "}});
    EXPECT_TRUE(std::holds_alternative<ProviderSelectionPrompt>(none));

    secrets.values["OPENAI_API_KEY"] = "sk-stored";
    // The blank environment value is skipped and the stored key is used instead.
    auto resolution = resolve(std::string("openai"), std::nullopt, std::nullopt, secrets, {{"OPENAI_API_KEY", "  "}});
    auto* resolved = std::get_if<ResolvedProviderCredential>(&resolution);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->apiKey, "sk-stored");
}

TEST_F(ProviderCredentialResolverTest, SingleConfiguredProviderIsTakenAndExplicitKeyStillWins) {
    secrets.values["GROQ_API_KEY"] = "gsk-stored";
    // With no provider named and exactly one provider holding a key, that provider is chosen
    // without a prompt.
    auto taken = resolve(std::nullopt, std::nullopt, std::nullopt, secrets, {});
    auto* resolved = std::get_if<ResolvedProviderCredential>(&taken);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->provider, UpstreamProvider::groq);
    EXPECT_EQ(resolved->apiKey, "gsk-stored");
    EXPECT_EQ(resolved->secretKeyName, "GROQ_API_KEY");
    EXPECT_TRUE(resolved->selectedFromStoredCredentials);

    // An explicit key replaces the stored one without trimming. The provider is still the one
    // picked from the store, so the flag stays true.
    auto explicitKey = resolve(std::nullopt, std::string(" given "), std::nullopt, secrets, {});
    resolved = std::get_if<ResolvedProviderCredential>(&explicitKey);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->apiKey, " given ");  // used exactly as given
    EXPECT_TRUE(resolved->selectedFromStoredCredentials);
}

TEST_F(ProviderCredentialResolverTest, ProviderIdsMatchExactly) {
    // Provider ids are matched exactly, with no trimming and no case folding, and an empty id is
    // unknown. The text is echoed back unchanged.
    for (std::string text : {"OpenAI", " openai", "Zai", ""}) {
        auto resolution = resolve(text, std::nullopt, std::nullopt, secrets, {});
        auto* unknown = std::get_if<UnknownProvider>(&resolution);
        ASSERT_NE(unknown, nullptr) << text;
        EXPECT_EQ(unknown->text, text);
    }
}

struct KeyCase {
    const char* name;
    const char* provider;
    std::optional<std::string> explicitKey;
    std::optional<std::string> url;
    std::optional<std::string> expectedKey;  // nullopt with missing=false: resolved without a key
    bool missing = false;
};

// Read together, the cases give these rules. A loopback or private-network override drops the key
// unless one is given explicitly. An official URL, matched with any host case and a trailing
// slash, keeps the key. The environment beats the store, and the store is used when the
// environment has nothing. A keyless local provider resolves with no key, and a cloud provider
// with no key is reported missing.
TEST_F(ProviderCredentialResolverTest, KeysAndOverrides) {
    const std::vector<KeyCase> cases = {
        {"loopback override never gets the environment key", "openai", std::nullopt,
         "http://localhost:9999/any/path", std::nullopt},
        {"loopback override with an explicit key", "openai", "sk-explicit", "http://127.0.0.1:1/v1", "sk-explicit"},
        {"official override keeps the environment key", "openai", std::nullopt, "https://API.OPENAI.COM/v1/",
         "sk-env-openai"},
        {"private network override for a local provider has no key", "omlx", std::nullopt, "http://192.168.1.20:8000/v1",
         std::nullopt},
        {"local provider without override uses its variable", "omlx", std::nullopt, std::nullopt, "omlx-env"},
        {"keyless local provider", "ollama", std::nullopt, std::nullopt, std::nullopt},
        {"cloud provider without any key", "groq", std::nullopt, std::nullopt, std::nullopt, true},
        {"stored key used without an environment variable", "mistral", std::nullopt, std::nullopt, "stored-mistral"},
    };
    secrets.values["OPENAI_API_KEY"] = "sk-stored-openai";
    secrets.values["OMLX_API_KEY"] = "omlx-stored";
    secrets.values["MISTRAL_API_KEY"] = "stored-mistral";
    const EnvironmentMap environment{{"OPENAI_API_KEY", "sk-env-openai"}, {"OMLX_API_KEY", "omlx-env"}};
    for (const auto& c : cases) {
        auto resolution = resolve(std::string(c.provider), c.explicitKey, c.url, secrets, environment);
        if (c.missing) {
            auto* missing = std::get_if<MissingAPIKey>(&resolution);
            ASSERT_NE(missing, nullptr) << c.name;
            EXPECT_EQ(missing->secretKeyName, "GROQ_API_KEY") << c.name;
            continue;
        }
        auto* resolved = std::get_if<ResolvedProviderCredential>(&resolution);
        ASSERT_NE(resolved, nullptr) << c.name;
        EXPECT_EQ(resolved->apiKey, c.expectedKey) << c.name;
        // Naming the provider explicitly means the result was not picked from stored credentials.
        EXPECT_FALSE(resolved->selectedFromStoredCredentials) << c.name;
    }
}

TEST_F(ProviderCredentialResolverTest, LocalOverrideNeverReadsTheStore) {
    secrets.values["OPENAI_API_KEY"] = "sk-stored";
    resolve(std::string("openai"), std::nullopt, std::string("http://localhost:1234/v1"), secrets, {});
    // With a loopback override, the store is not even read, so a stored key cannot be sent to that
    // address.
    EXPECT_TRUE(secrets.reads.empty());
}

TEST_F(ProviderCredentialResolverTest, FailingStoreCountsAsNoKey) {
    secrets.failing = true;
    // An exception from the store is treated as "no key": naming a provider gives `MissingAPIKey`,
    // and naming none gives the prompt.
    auto resolution = resolve(std::string("openai"), std::nullopt, std::nullopt, secrets, {});
    EXPECT_TRUE(std::holds_alternative<MissingAPIKey>(resolution));
    auto prompt = resolve(std::nullopt, std::nullopt, std::nullopt, secrets, {});
    EXPECT_TRUE(std::holds_alternative<ProviderSelectionPrompt>(prompt));
}

TEST_F(ProviderCredentialResolverTest, OfficialAlternateURLWithTrailingSlashAndUpperCaseHostUsesStoredKey) {
    auto alternates = UpstreamProvider(UpstreamProvider::miniMax).alternateAPIBaseURLs();
    ASSERT_FALSE(alternates.empty());
    std::string url(alternates.front());
    auto hostStart = url.find("://") + 3;
    // Upper-cases only the host, stopping at the first '/' or ':' after "://", then adds a
    // trailing slash. This shows the alternate URL is still recognised after both changes.
    for (auto i = hostStart; i < url.size() && url[i] != '/' && url[i] != ':'; ++i) url[i] = char(std::toupper(url[i]));
    url += "/";
    secrets.values["MINIMAX_API_KEY"] = "stored-minimax";
    auto resolution = resolve(std::string("minimax"), std::nullopt, url, secrets, {});
    auto* resolved = std::get_if<ResolvedProviderCredential>(&resolution);
    ASSERT_NE(resolved, nullptr) << url;
    EXPECT_EQ(resolved->apiKey, "stored-minimax");
}

struct OverrideCase {
    const char* provider;
    const char* url;
    std::string_view reason;
};

// Each refusal carries the URL unchanged and a reason. The reasons are: blank text, a non-http(s)
// scheme or no host, extra parts such as userinfo, query or fragment, and finally a host that is
// not allowed for that provider.
TEST_F(ProviderCredentialResolverTest, RefusedOverridesCarryTheirSentence) {
    const std::vector<OverrideCase> cases = {
        {"openai", "   ", overrideReason::empty},
        {"openai", "ftp://localhost/v1", overrideReason::notHTTP},
        {"openai", "localhost:8080", overrideReason::notHTTP},
        {"openai", "http:///v1", overrideReason::notHTTP},
        {"openai", "http://user@localhost:1/v1", overrideReason::extraComponents},
        {"openai", "http://localhost:1/v1?x=1", overrideReason::extraComponents},
        {"openai", "http://localhost:1/v1#top", overrideReason::extraComponents},
        {"openai", "http://192.168.1.20/v1", overrideReason::notTrusted},
        {"openai", "http://api.openai.com/v1", overrideReason::notTrusted},  // other scheme
        {"openai", "https://evil.example/v1", overrideReason::notTrusted},
        {"ollama", "http://10.0.x.0.1/v1", overrideReason::notTrusted},
        {"ollama", "http://public.example.com/v1", overrideReason::notTrusted},
    };
    for (const auto& c : cases) {
        auto resolution = resolve(std::string(c.provider), std::string("sk"), std::string(c.url), secrets, {});
        auto* invalid = std::get_if<InvalidUpstreamURL>(&resolution);
        ASSERT_NE(invalid, nullptr) << c.url;
        EXPECT_EQ(invalid->url, c.url);
        EXPECT_EQ(invalid->reason, c.reason) << c.url;
    }
}

TEST_F(ProviderCredentialResolverTest, PrivateNetworkHostsForLocalProviders) {
    // A private IPv4 range, a ".local" name, an IPv6 ULA or a link-local address counts as a
    // private network only for a local provider like ollama. For openai the same URL is invalid.
    for (const char* url : {"http://192.168.1.20:11434/v1", "http://studio.local:11434/v1", "http://[fd00::2]:11434/v1",
                            "http://10.1.2.3/v1", "http://172.16.0.1/v1", "http://169.254.1.1/v1"}) {
        EXPECT_EQ(classifyOverride(url, UpstreamProvider::ollama).kind, UpstreamOverrideTrust::Kind::privateNetwork)
            << url;
        EXPECT_EQ(classifyOverride(url, UpstreamProvider::openAI).kind, UpstreamOverrideTrust::Kind::invalid) << url;
    }
    EXPECT_EQ(classifyOverride("http://127.0.0.1:11434/v1", UpstreamProvider::ollama).kind,
              UpstreamOverrideTrust::Kind::loopback);
    EXPECT_EQ(classifyOverride("http://172.32.0.1/v1", UpstreamProvider::ollama).kind,
              UpstreamOverrideTrust::Kind::invalid);
}

TEST(PrivateIPv4Test, Table) {
    // A leading '+' is accepted and empty pieces are dropped. Loopback is not private, and a piece
    // over 255 is rejected. Three pieces, five pieces, or trailing text fail.
    EXPECT_TRUE(isPrivateIPv4("10.0.0.1"));
    EXPECT_TRUE(isPrivateIPv4("+10.0.0.1"));
    EXPECT_TRUE(isPrivateIPv4("192.168..1.5"));  // empty pieces are dropped
    EXPECT_FALSE(isPrivateIPv4("127.0.0.1"));
    EXPECT_FALSE(isPrivateIPv4("10.0.0.256"));
    EXPECT_FALSE(isPrivateIPv4("10.0.x.0.1"));
    EXPECT_FALSE(isPrivateIPv4("10.0.0"));
    EXPECT_FALSE(isPrivateIPv4("10.-0.0.1x"));
    EXPECT_FALSE(isPrivateIPv4("10.+-1.0.1"));
}

TEST(NormalizedBaseURLTest, Table) {
    // Surrounding spaces and trailing slashes are removed, and the scheme and host are
    // lower-cased. The path keeps its case, so "/V1" stays as it is.
    EXPECT_EQ(normalizedBaseURL(" HTTPS://Api.Example.COM:8443/V1/// "), "https://api.example.com:8443/V1");
    EXPECT_EQ(normalizedBaseURL("https://api.example.com/"), "https://api.example.com");
    // A URL with userinfo or without a scheme gives nullopt.
    EXPECT_EQ(normalizedBaseURL("https://u@api.example.com/v1"), std::nullopt);
    EXPECT_EQ(normalizedBaseURL("api.example.com/v1"), std::nullopt);
}

}  // namespace
}  // namespace corvane
