#include "core/config/provider_credential_resolver.hpp"

#include <gtest/gtest.h>

#include "core/secrets/file_secrets_provider.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace resolver = ProviderCredentialResolver;

// A store whose every read fails.
class BrokenStore : public SecretsProvider {
public:
    std::optional<std::string> get(const std::string&) override { throw std::runtime_error("locked"); }
    void set(const std::string&, const std::string&) override { throw std::runtime_error("locked"); }
    void remove(const std::string&) override { throw std::runtime_error("locked"); }
    std::vector<std::string> list() override { throw std::runtime_error("locked"); }
};

class ProviderCredentialResolverTest : public ::testing::Test {
protected:
    testing::TempHome home;
    FileSecretsProvider store{home.secretsDir()};
};

TEST_F(ProviderCredentialResolverTest, ChoicesFollowTheTableOrder) {
    auto empty = resolver::selectionPrompt(store, {});
    EXPECT_TRUE(empty.availableProviders.empty());
    EXPECT_EQ(empty.humanList(), "Available current providers:\n1. Add new API key\n2. Add new provider");

    store.set("ZAI_API_KEY", "zai-key");
    const EnvironmentMap environment{{"OPENAI_API_KEY", "sk"}, {"GROQ_API_KEY", "   "}, {"OLLAMA_API_KEY", "x"}};
    auto prompt = resolver::selectionPrompt(store, environment);
    EXPECT_EQ(prompt.humanList(),
              "Available current providers:\n1. Z.ai (Key found)\n2. OpenAI (Key found)\n3. Add new API key\n"
              "4. Add new provider");
    EXPECT_EQ(prompt.addNewProviderIndex, 4);

    BrokenStore broken;
    EXPECT_EQ(resolver::configuredProviderChoices(broken, environment).size(), 1u);
}

TEST_F(ProviderCredentialResolverTest, ProviderChoice) {
    EXPECT_EQ(resolver::resolve("OpenAI", std::nullopt, std::nullopt, store, {}),
              ProviderCredentialResolution(UnknownProvider{"OpenAI"}));
    EXPECT_EQ(resolver::resolve(" openai", std::nullopt, std::nullopt, store, {}),
              ProviderCredentialResolution(UnknownProvider{" openai"}));
    EXPECT_TRUE(std::holds_alternative<ProviderSelectionPrompt>(resolver::resolve(std::nullopt, std::nullopt,
                                                                                  std::nullopt, store, {})));

    store.set("OPENAI_API_KEY", "stored");
    EXPECT_EQ(resolver::resolve(std::nullopt, std::nullopt, std::nullopt, store, {}),
              ProviderCredentialResolution(
                  ResolvedProviderCredential{UpstreamProvider::openAI, "stored", "OPENAI_API_KEY", true}));
    EXPECT_EQ(resolver::resolve(std::nullopt, std::string("explicit"), std::nullopt, store, {}),
              ProviderCredentialResolution(
                  ResolvedProviderCredential{UpstreamProvider::openAI, "explicit", "OPENAI_API_KEY", true}));
}

TEST_F(ProviderCredentialResolverTest, KeysAndOverrides) {
    store.set("OPENAI_API_KEY", "stored");
    const EnvironmentMap blank{{"OPENAI_API_KEY", "  "}};
    const EnvironmentMap exported{{"OPENAI_API_KEY", " env-key "}};
    auto resolved = [&](const char* provider, std::optional<std::string> key, std::optional<std::string> url,
                        const EnvironmentMap& environment) {
        return resolver::resolve(std::string(provider), key, url, store, environment);
    };
    using R = ResolvedProviderCredential;
    using Res = ProviderCredentialResolution;

    EXPECT_EQ(resolved("openai", std::nullopt, std::nullopt, exported),
              Res(R{UpstreamProvider::openAI, " env-key ", "OPENAI_API_KEY", false}));
    EXPECT_EQ(resolved("openai", std::nullopt, std::nullopt, blank),
              Res(R{UpstreamProvider::openAI, "stored", "OPENAI_API_KEY", false}));
    // Loopback override: no stored or environment key goes there; an explicit one does.
    EXPECT_EQ(resolved("openai", std::nullopt, "http://localhost:9999/x", exported),
              Res(R{UpstreamProvider::openAI, std::nullopt, "OPENAI_API_KEY", false}));
    EXPECT_EQ(resolved("openai", "given", "http://localhost:9999/x", exported),
              Res(R{UpstreamProvider::openAI, "given", "OPENAI_API_KEY", false}));
    // Private networks are for local providers only.
    for (const char* url : {"http://192.168.1.20:11434/v1", "http://studio.local:1234/v1", "http://[fd00::2]:8/v1"}) {
        EXPECT_EQ(resolved("ollama", std::nullopt, url, {}), Res(R{UpstreamProvider::ollama, std::nullopt, std::nullopt, false}))
            << url;
    }
    EXPECT_EQ(resolved("openai", std::nullopt, "http://192.168.1.20/v1", {}),
              Res(InvalidUpstreamURL{UpstreamProvider::openAI, "http://192.168.1.20/v1", std::string(overrideUntrustedReason)}));
    // Official alternate URL, written with a trailing slash and an upper-case host: the stored key is used.
    store.set("MINIMAX_API_KEY", "mm");
    std::string alternate(UpstreamProvider(UpstreamProvider::miniMax).alternateAPIBaseURLs()[0]);
    const auto schemeEnd = alternate.find("://") + 3;
    const auto hostEnd = alternate.find('/', schemeEnd);
    std::string shouted = alternate;
    for (auto i = schemeEnd; i < hostEnd; ++i) shouted[i] = static_cast<char>(std::toupper(shouted[i]));
    EXPECT_EQ(resolved("minimax", std::nullopt, shouted + "/", {}),
              Res(R{UpstreamProvider::miniMax, "mm", "MINIMAX_API_KEY", false}));

    struct Refusal {
        std::string url;
        std::string_view reason;
    };
    for (const auto& refusal : std::vector<Refusal>{{"   ", overrideEmptyReason},
                                                    {"ftp://example.com/v1", overrideNotHTTPReason},
                                                    {"example.com:8080", overrideNotHTTPReason},
                                                    {"https://user@api.example.com/v1", overrideComponentsReason},
                                                    {"https://api.example.com/v1?x=1", overrideComponentsReason},
                                                    {"https://api.example.com/v1#frag", overrideComponentsReason},
                                                    {"https://api.example.com/v1", overrideUntrustedReason}}) {
        EXPECT_EQ(resolved("openai", std::nullopt, refusal.url, {}),
                  Res(InvalidUpstreamURL{UpstreamProvider::openAI, refusal.url, std::string(refusal.reason)}))
            << refusal.url;
    }
}

TEST_F(ProviderCredentialResolverTest, MissingKeysAndLocalProviders) {
    EXPECT_EQ(resolver::resolve(std::string("zai"), std::nullopt, std::nullopt, store, {}),
              ProviderCredentialResolution(MissingAPIKey{UpstreamProvider::zAI, "ZAI_API_KEY"}));
    EXPECT_EQ(resolver::resolve(std::string("omlx"), std::nullopt, std::nullopt, store, {}),
              ProviderCredentialResolution(
                  ResolvedProviderCredential{UpstreamProvider::omlx, std::nullopt, "OMLX_API_KEY", false}));
    EXPECT_EQ(resolver::resolve(std::string("omlx"), std::nullopt, std::nullopt, store, {{"OMLX_API_KEY", "k"}}),
              ProviderCredentialResolution(
                  ResolvedProviderCredential{UpstreamProvider::omlx, "k", "OMLX_API_KEY", false}));
    BrokenStore broken;
    EXPECT_EQ(resolver::resolve(std::string("zai"), std::nullopt, std::nullopt, broken, {}),
              ProviderCredentialResolution(MissingAPIKey{UpstreamProvider::zAI, "ZAI_API_KEY"}));
}

TEST(PrivateNetwork, AddressTests) {
    for (const char* host : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1", "10..0.0.1"})
        EXPECT_TRUE(ProviderCredentialResolver::isPrivateIPv4(host)) << host;
    for (const char* host : {"172.32.0.1", "127.0.0.1", "8.8.8.8", "10.0.0.1.5", "10.0.x.0.1", "10.0.0", "256.1.1.1"})
        EXPECT_FALSE(ProviderCredentialResolver::isPrivateIPv4(host)) << host;
    EXPECT_TRUE(ProviderCredentialResolver::isPrivateNetworkURL("http://[fe80::1]:80/"));
    EXPECT_FALSE(ProviderCredentialResolver::isPrivateNetworkURL("http://[2001:db8::1]/"));
    EXPECT_FALSE(ProviderCredentialResolver::isPrivateNetworkURL("not a url"));
    EXPECT_EQ(ProviderCredentialResolver::normalizedBaseURL(" HTTPS://API.Example.com:8443/V1/// "),
              "https://api.example.com:8443/V1");
    EXPECT_EQ(ProviderCredentialResolver::normalizedBaseURL("https://h/v1?x"), std::nullopt);
}

}  // namespace
}  // namespace corvane
