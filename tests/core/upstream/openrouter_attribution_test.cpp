/*
 * Checks OpenRouterAppAttribution: the default domain, whether a URL's host is that domain or one
 * of its subdomains, and apply, which rewrites the attribution headers only for matching URLs. A
 * small helper reads header values back out.
 */
#include "core/upstream/openrouter_attribution.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using OpenRouterAppAttribution::HeaderList;

// Later matches overwrite earlier ones, so this returns the last value, and names are compared
// with exact case.
std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers)
        if (key == name) found = value;
    return found;
}

TEST(OpenRouterAttribution, DomainIsTheProvidersDefaultHost) {
    EXPECT_EQ(OpenRouterAppAttribution::domain(), "openrouter.ai");
}

// Host matching ignores case and port and accepts subdomains. Hosts that merely contain the domain
// as a prefix or suffix do not match, and neither do non-URLs, relative paths or an absent URL.
TEST(OpenRouterAttribution, AppliesOnlyToTheDomainAndItsSubdomains) {
    struct Case {
        std::optional<std::string> url;
        bool applies;
    };
    const std::vector<Case> cases{
        {"https://openrouter.ai/api/v1/chat/completions", true},
        {"http://openrouter.ai:8080/anything", true},
        {"https://EU.OPENROUTER.AI/api/v1/models", true},
        {"https://notopenrouter.ai/api/v1", false},
        {"https://openrouter.ai.example.com/api", false},
        {"https://api.openai.com/v1/models", false},
        {"http://127.0.0.1:4000/v1/models", false},
        {"not a url", false},
        {"/relative/path", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenRouterAppAttribution::appliesTo(c.url), c.applies) << c.url.value_or("<none>");
    }
}

// Both existing title entries, x-title and X-TITLE, are removed whatever their case. Authorization
// keeps its place, and three headers are appended in order: 1 kept + 3 added = 4.
TEST(OpenRouterAttribution, SetsTheThreeHeadersInOrderAndReplacesEarlierValues) {
    HeaderList headers{{"Authorization", "Bearer k"}, {"x-title", "Client Title"}, {"X-TITLE", "again"}};
    OpenRouterAppAttribution::apply(std::string("https://openrouter.ai/api/v1/models"), headers);

    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer k"}));
    EXPECT_EQ(headers[1].first, "HTTP-Referer");
    EXPECT_EQ(headers[1].second, std::string(OpenRouterAppAttribution::referer));
    EXPECT_TRUE(headers[1].second.rfind("https://", 0) == 0);
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"X-OpenRouter-Title", "Corvane"}));
    EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"X-Title", "Corvane"}));
}

// For a non-matching or absent URL the list is left exactly as given, including the caller's own
// X-Title and HTTP-Referer.
TEST(OpenRouterAttribution, LeavesOtherRequestsUnchanged) {
    const HeaderList original{{"X-Title", "Mine"}, {"HTTP-Referer", "https://example.test"}};
    for (std::optional<std::string> url : {std::optional<std::string>("http://127.0.0.1:9/v1/models"),
                                           std::optional<std::string>("https://api.mistral.ai/v1"),
                                           std::optional<std::string>()}) {
        HeaderList headers = original;
        OpenRouterAppAttribution::apply(url, headers);
        EXPECT_EQ(headers, original);
        EXPECT_EQ(headerValue(headers, "X-Title"), "Mine");
    }
}

}  // namespace
}  // namespace corvane
