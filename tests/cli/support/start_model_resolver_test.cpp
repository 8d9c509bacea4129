/*
 * Tests CLIStartModelResolver::resolve, which picks the models a start command serves: an explicit
 * comma list, a provider's fallback list, or discovery from a local or LAN URL. RecordingDiscovery
 * stands in for the discovery call, so tests can count requests and see the URL and key passed.
 * Its default answer holds padded and blank ids, to show trimming and dropping. A final test runs
 * real discovery against FakeModelsServer, and a table checks the host rule that decides whether
 * discovery is allowed.
 */
#include "cli/support/start_model_resolver.hpp"

#include <gtest/gtest.h>

#include "core/models/model_discovery.hpp"
#include "support/fake_models_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

using namespace CLIStartModelResolver;

// Records every discovery call and answers with fixed ids.
struct RecordingDiscovery {
    std::vector<std::string> answer;
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    DiscoverModels function() {
        // The lambda captures this, so the fixture must outlive the returned function. Each call
        // records the URL and key and returns answer unchanged.
        return [this](UpstreamProvider, const std::string& url, const std::optional<std::string>& key) {
            calls.emplace_back(url, key);
            return answer;
        };
    }
};

class StartModelResolverTest : public ::testing::Test {
protected:
    testing::TempHome home;
    RecordingDiscovery discovery{{"m1", " m2 ", "  "}};
};

TEST_F(StartModelResolverTest, ExplicitListWinsForEveryProvider) {
    for (auto provider : {UpstreamProvider::ollama, UpstreamProvider::miniMax, UpstreamProvider::openAI}) {
        // Items are trimmed and blanks dropped, but the duplicate "a" is kept in order, and
        // wasDiscoveredFromUpstream is false.
        auto result = resolve(std::string(" a , ,b,, a"), provider, std::nullopt, std::nullopt, discovery.function());
        EXPECT_EQ(result, (CLIStartModelResolution{{"a", "b", "a"}, false}));
    }
    EXPECT_TRUE(discovery.calls.empty());
}

TEST_F(StartModelResolverTest, BlankListsCountAsAbsent) {
    // A list of only commas or spaces gives the same empty resolution as openAI with no list and
    // no URL.
    for (const char* text : {",", "   ", " , "}) {
        auto result = resolve(std::string(text), UpstreamProvider::openAI, std::nullopt, std::nullopt,
                              discovery.function());
        EXPECT_EQ(result, CLIStartModelResolution{}) << text;
    }
}

TEST_F(StartModelResolverTest, MiniMaxUsesItsFallbackListWithoutRequest) {
    for (auto provider : {UpstreamProvider::miniMax, UpstreamProvider::miniMaxCN}) {
        // Both MiniMax providers take fallbackModelIDs, seven entries, even when a base URL is
        // given, and never call discovery.
        auto result = resolve(std::nullopt, provider, std::string("https://api.minimax.io/v1"), std::nullopt,
                              discovery.function());
        auto expected = UpstreamProvider(provider).fallbackModelIDs();
        ASSERT_TRUE(expected);
        EXPECT_EQ(result.models, std::vector<std::string>(expected->begin(), expected->end()));
        EXPECT_EQ(result.models.size(), 7u);
        EXPECT_FALSE(result.wasDiscoveredFromUpstream);
    }
    EXPECT_TRUE(discovery.calls.empty());
}

TEST_F(StartModelResolverTest, DiscoveryOnLocalURLs) {
    struct Case {
        UpstreamProvider provider;
        std::optional<std::string> override;
        std::string expectedURL;
    };
    // A blank override falls back to the preferred URL, and an override is trimmed. A private IPv4
    // host and a unique-local IPv6 host are allowed, and openAI is discovered when given a
    // localhost URL.
    const std::vector<Case> cases = {
        {UpstreamProvider::ollama, std::nullopt, UpstreamProvider(UpstreamProvider::ollama).preferredAPIBaseURL()},
        {UpstreamProvider::ollama, std::string("   "), UpstreamProvider(UpstreamProvider::ollama).preferredAPIBaseURL()},
        {UpstreamProvider::ollama, std::string(" http://192.168.1.20:11434/v1 "), "http://192.168.1.20:11434/v1"},
        {UpstreamProvider::ollama, std::string("http://[fd00::2]:11434/v1"), "http://[fd00::2]:11434/v1"},
        {UpstreamProvider::openAI, std::string("http://localhost:9/v1"), "http://localhost:9/v1"},
    };
    for (const auto& c : cases) {
        discovery.calls.clear();
        auto result = resolve(std::nullopt, c.provider, c.override, std::string("k"), discovery.function());
        // The blank id from discovery is dropped and " m2 " is trimmed; the key is passed through
        // unchanged.
        EXPECT_EQ(result, (CLIStartModelResolution{{"m1", "m2"}, true}));
        ASSERT_EQ(discovery.calls.size(), 1u);
        EXPECT_EQ(discovery.calls[0].first, c.expectedURL);
        EXPECT_EQ(discovery.calls[0].second, "k");
    }
}

TEST_F(StartModelResolverTest, CloudProviderWithoutLocalURLIsNotDiscovered) {
    // With no URL a cloud provider gets an empty resolution and no request.
    auto result = resolve(std::nullopt, UpstreamProvider::openAI, std::nullopt, std::nullopt, discovery.function());
    EXPECT_EQ(result, CLIStartModelResolution{});
    EXPECT_TRUE(discovery.calls.empty());
}

TEST_F(StartModelResolverTest, UnsafeLocalURLIsRefusedWithoutRequest) {
    // A public name and a .local name are refused. Userinfo, a non-http scheme and a query are
    // refused even on localhost.
    for (const char* url : {"http://public.example.com/v1", "http://studio.local:11434/v1",
                            "http://user@localhost:11434/v1", "ftp://localhost/v1", "http://localhost/v1?x"}) {
        try {
            resolve(std::nullopt, UpstreamProvider::ollama, std::string(url), std::nullopt, discovery.function());
            ADD_FAILURE() << url;
        } catch (const ResolutionError& error) {
            // The error names the provider and quotes the URL exactly as given.
            EXPECT_EQ(error, ResolutionError::unsafeLocalDiscoveryURL(UpstreamProvider::ollama, url));
            EXPECT_EQ(std::string(error.what()),
                      std::string("Refusing to discover Ollama models from unsafe local-provider URL ") + url + ".");
        }
    }
    EXPECT_TRUE(discovery.calls.empty());
}

TEST_F(StartModelResolverTest, EmptyDiscoveryNamesTheProvider) {
    // Answers of only blank ids count as no models discovered; the recovery suggestion differs for
    // each provider.
    discovery.answer = {" ", ""};
    try {
        resolve(std::nullopt, UpstreamProvider::lmStudio, std::nullopt, std::nullopt, discovery.function());
        ADD_FAILURE();
    } catch (const ResolutionError& error) {
        EXPECT_EQ(error.kind(), ResolutionError::Kind::noModelsDiscovered);
        EXPECT_EQ(error.recoverySuggestion(),
                  "Load a model in LM Studio, verify the local server is reachable, or pass --model <id>.");
    }
    try {
        resolve(std::nullopt, UpstreamProvider::ollama, std::nullopt, std::nullopt, discovery.function());
        ADD_FAILURE();
    } catch (const ResolutionError& error) {
        EXPECT_EQ(error.recoverySuggestion(),
                  "Pull a model on the Ollama server, verify OLLAMA_HOST exposes it on the LAN, or pass --model <id>.");
    }
}

TEST_F(StartModelResolverTest, RealDiscoveryAgainstTheFakeServer) {
    testing::FakeModelsServer server;
    server.setReply(testing::ModelsReply::listing({"llama3", "qwen2.5-coder"}));
    // With no discovery function passed, the real discovery runs and makes one request to the
    // server.
    auto result = resolve(std::nullopt, UpstreamProvider::ollama, server.baseURL(), std::nullopt);
    EXPECT_TRUE(result.wasDiscoveredFromUpstream);
    EXPECT_EQ(result.models, (std::vector<std::string>{"llama3", "qwen2.5-coder"}));
    EXPECT_EQ(server.requestCount(), 1u);

    // A 500 reply surfaces as ModelDiscovery::Error itself, not as a ResolutionError.
    server.setReply(testing::ModelsReply::json("{}", 500));
    EXPECT_THROW(resolve(std::nullopt, UpstreamProvider::ollama, server.baseURL(), std::nullopt),
                 ModelDiscovery::Error);
}

TEST(LoopbackOrPrivateLANHostTest, Table) {
    // Accepted: localhost in any case, the IPv6 loopback with or without brackets, link-local and
    // unique-local IPv6 prefixes (even the short "fd12"), IPv4 loopback, 10.x, the 172 block up to
    // 172.31, 192.168.x and 169.254.x.
    for (const char* host : {"localhost", "LOCALHOST", "[::1]", "::1", "fe80::1", "fd12", "[fc00::1]", "127.0.0.1",
                             "10.0.0.1", "172.31.255.255", "192.168.0.1", "169.254.0.1"}) {
        EXPECT_TRUE(isLoopbackOrPrivateLANHost(host)) << host;
    }
    // Refused: other names, 172.32, a public address, "::2", an octet over 255, and an address of
    // three parts.
    for (const char* host : {"example.com", "studio.local", "172.32.0.1", "8.8.8.8", "::2", "10.0.0.256", "10.0.0"}) {
        EXPECT_FALSE(isLoopbackOrPrivateLANHost(host)) << host;
    }
}

}  // namespace
}  // namespace corvane::cli
