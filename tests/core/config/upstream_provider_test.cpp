/*
 * Checks every UpstreamProvider against a hand-written table with one row per provider, in the
 * same order as allCases(). Each row holds the provider's id, title, base URL or path, key
 * variable, flags, parameter lists, rewrites, temperature range and fallback models. Further tests
 * cover exact id parsing, region alternates, deriving the Anthropic endpoint, and how a saved base
 * URL is validated against the provider's own URLs. The preference itself is read from a
 * property-list file under a temporary home, and it is read again on every call.
 */
#include "core/config/upstream_provider.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/config/corvane_defaults.hpp"
#include "core/platform/paths.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using Strings = std::vector<std::string>;
using Rewrites = std::vector<std::pair<std::string, std::string>>;

// The seven MiniMax model IDs, in their expected order, shared by both MiniMax rows as the
// fallback list.
const Strings miniMaxModels{"MiniMax-M2.7",           "MiniMax-M2.7-highspeed", "MiniMax-M2.5",
                            "MiniMax-M2.5-highspeed", "MiniMax-M2.1",           "MiniMax-M2.1-highspeed",
                            "MiniMax-M2"};

// Rows are built by position, so the field order here must match the table; reordering fields
// would silently shift values. Rows that stop early get false flags, empty lists and nullopt.
struct Row {
    std::string id;
    std::string title;
    // Exact URL for a local provider; for a cloud provider only the path after the host.
    std::string baseURLOrPath;
    // Number of alternate base URLs; each alternate must pass the same path check as the default.
    std::size_t alternateCount = 0;
    // Nullopt only for the ollama and lmstudio rows, which have no key variable.
    std::optional<std::string> secretKey;
    bool isLocal = false;
    bool compaction = false;
    bool passthroughSupported = false;
    bool passthroughByDefault = false;
    Strings unsupportedAnthropic;
    Strings unsupportedOpenAI;
    Rewrites rewrites;
    std::optional<std::pair<double, double>> temperature;
    std::optional<Strings> fallbackModels;
    std::optional<std::string> defaultAgentModel;
};

// Row order must match allCases() exactly, since the test pairs rows and providers by index. The
// zai row spells out empty lists to reach its default agent model at the end. minimax has one
// alternate and qwen has three.
std::vector<Row> expectedTable() {
    const Strings miniMaxAnthropic{"top_k", "stop_sequences", "service_tier", "mcp_servers", "container",
                                   "context_management"};
    const Strings miniMaxOpenAI{"n", "response_format", "stream_options", "function_call"};
    return {
        {"zai", "z.ai", "/api/coding/paas/v4", 0, "ZAI_API_KEY", false, false, false, false, {}, {}, {}, {}, {}, "glm-4.7"},
        {"openrouter", "OpenRouter", "/api/v1", 0, "OPENROUTER_API_KEY"},
        {"openai", "OpenAI", "/v1", 0, "OPENAI_API_KEY"},
        {"xai", "xAI (Grok)", "/v1", 0, "XAI_API_KEY"},
        {"chutes", "Chutes", "/v1", 0, "CHUTES_API_KEY"},
        {"groq", "Groq", "/openai/v1", 0, "GROQ_API_KEY"},
        {"cerebras", "Cerebras", "/v1", 0, "CEREBRAS_API_KEY"},
        {"omlx", "oMLX", "http://localhost:8000/v1", 0, "OMLX_API_KEY", true, true, true, true},
        {"google", "Google (Gemini)", "/v1beta/openai", 0, "GOOGLE_API_KEY", false, false, false, false, {},
         {"logprobs", "top_logprobs", "logit_bias", "seed", "frequency_penalty", "presence_penalty"}},
        {"deepseek", "DeepSeek", "/v1", 0, "DEEPSEEK_API_KEY", false, false, true, true,
         {"top_k", "service_tier", "mcp_servers", "container", "metadata", "context_management"},
         {"n", "max_completion_tokens", "logit_bias", "seed", "parallel_tool_calls"}},
        {"moonshot", "Moonshot.ai (Kimi)", "/v1", 0, "MOONSHOT_API_KEY", false, false, true, false,
         {"temperature", "top_p", "top_k", "thinking", "service_tier", "mcp_servers", "container",
          "context_management"},
         {"temperature", "top_p", "n", "presence_penalty", "frequency_penalty"},
         {{"max_completion_tokens", "max_tokens"}}},
        {"meta", "Meta (Muse)", "/v1", 0, "MODEL_API_KEY", false, false, true, true,
         {"stop_sequences", "top_k", "container", "inference_geo", "mcp_servers", "context_management"},
         {"stop", "verbosity", "logit_bias", "prediction", "web_search_options", "modalities", "audio"}},
        {"mistral", "Mistral", "/v1", 0, "MISTRAL_API_KEY", false, false, false, false, {},
         {"logprobs", "top_logprobs", "logit_bias", "stream_options"},
         {{"seed", "random_seed"}, {"max_completion_tokens", "max_tokens"}}},
        {"minimax", "MiniMax", "/v1", 1, "MINIMAX_API_KEY", false, false, true, false, miniMaxAnthropic,
         miniMaxOpenAI, {}, std::pair{0.01, 1.0}, miniMaxModels, "MiniMax-M2.7"},
        {"minimax-cn", "MiniMax CN", "/v1", 0, "MINIMAX_CN_API_KEY", false, false, true, false, miniMaxAnthropic,
         miniMaxOpenAI, {}, std::pair{0.01, 1.0}, miniMaxModels, "MiniMax-M2.7"},
        {"qwen", "Qwen", "/compatible-mode/v1", 3, "QWEN_API_KEY"},
        {"9router", "9Router", "http://localhost:20128/v1", 0, "NINEROUTER_API_KEY", true, false},
        {"ollama", "Ollama", "http://localhost:11434/v1", 0, std::nullopt, true, true},
        {"lmstudio", "LM Studio", "http://localhost:1234/v1", 0, std::nullopt, true, true},
    };
}

// Copies the string_view span into owned strings so it can be compared with a Row's vectors using
// ==.
Strings strings(std::span<const std::string_view> texts) { return Strings(texts.begin(), texts.end()); }

// A cloud base URL: https on a host of its own, then exactly the documented path.
void expectCloudURL(std::string_view url, const std::string& path) {
    // parse_uri needs a scheme, so relative or malformed text fails this ASSERT, which returns
    // from this helper only.
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->scheme(), "https") << url;
    EXPECT_FALSE(parsed->host().empty()) << url;
    // The path is compared in encoded form and must match exactly, and no explicit port may
    // appear.
    EXPECT_FALSE(parsed->has_port()) << url;
    EXPECT_EQ(std::string(parsed->encoded_path()), path) << url;
    EXPECT_FALSE(url.ends_with("/")) << url;
}

TEST(UpstreamProviderTest, EveryMemberOfEveryProviderMatchesTheTable) {
    // The temporary home means preferredAPIBaseURL finds no preference file.
    testing::TempHome home;
    const auto rows = expectedTable();
    // The size check comes first so the indexed loop cannot run past the end of allCases().
    ASSERT_EQ(UpstreamProvider::allCases().size(), rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        const UpstreamProvider provider = UpstreamProvider::allCases()[index];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(provider.rawValue(), row.id);
        EXPECT_EQ(provider.id(), row.id);
        // fromRawValue must return the same provider for its own id.
        EXPECT_EQ(UpstreamProvider::fromRawValue(row.id), provider);
        EXPECT_EQ(provider.title(), row.title);

        // Local providers are compared by their full URL; cloud ones only by shape and path, since
        // the table records no hosts.
        if (row.isLocal) {
            EXPECT_EQ(provider.defaultAPIBaseURL(), row.baseURLOrPath);
        } else {
            expectCloudURL(provider.defaultAPIBaseURL(), row.baseURLOrPath);
        }
        ASSERT_EQ(provider.alternateAPIBaseURLs().size(), row.alternateCount);
        for (std::string_view alternate : provider.alternateAPIBaseURLs()) {
            expectCloudURL(alternate, row.baseURLOrPath);
            // An alternate that repeats the default would be no real choice.
            EXPECT_NE(alternate, provider.defaultAPIBaseURL());
        }
        EXPECT_EQ(provider.modelsPath(), "/models");
        EXPECT_EQ(provider.chatCompletionsPath(), "/chat/completions");

        EXPECT_EQ(provider.secretKey(), row.secretKey ? std::optional<std::string_view>(*row.secretKey) : std::nullopt);
        // requiresAPIKey is the opposite of locality, so 9router needs no key even though it has a
        // key variable.
        EXPECT_EQ(provider.requiresAPIKey(), !row.isLocal);
        EXPECT_EQ(provider.isLocal(), row.isLocal);
        // Only local providers auto-select discovered models.
        EXPECT_EQ(provider.autoSelectDiscoveredModels(), row.isLocal);
        EXPECT_EQ(provider.supportsContextCompaction(), row.compaction);

        EXPECT_EQ(provider.supportsAnthropicPassthrough(), row.passthroughSupported);
        EXPECT_EQ(provider.usesAnthropicPassthroughByDefault(), row.passthroughByDefault);
        // Parameter lists are compared as vectors, so their order matters too.
        EXPECT_EQ(strings(provider.unsupportedAnthropicParameters()), row.unsupportedAnthropic);
        EXPECT_EQ(strings(provider.unsupportedOpenAIParameters()), row.unsupportedOpenAI);
        // Rewrites are copied into owned pairs for comparison; their order matters as well.
        Rewrites rewrites;
        for (const ParameterRewrite& rewrite : provider.parameterRewrites()) {
            rewrites.emplace_back(std::string(rewrite.from), std::string(rewrite.to));
        }
        EXPECT_EQ(rewrites, row.rewrites);
        if (row.temperature) {
            ASSERT_TRUE(provider.temperatureRange());
            // The bounds are compared with exact double equality against the table's constants.
            EXPECT_EQ(provider.temperatureRange()->lowerBound, row.temperature->first);
            EXPECT_EQ(provider.temperatureRange()->upperBound, row.temperature->second);
        } else {
            EXPECT_FALSE(provider.temperatureRange());
        }

        if (row.fallbackModels) {
            ASSERT_TRUE(provider.fallbackModelIDs());
            EXPECT_EQ(strings(*provider.fallbackModelIDs()), *row.fallbackModels);
        } else {
            EXPECT_FALSE(provider.fallbackModelIDs());
        }
        EXPECT_EQ(provider.defaultAgentModel(),
                  row.defaultAgentModel ? std::optional<std::string_view>(*row.defaultAgentModel) : std::nullopt);
        const bool miniMax = row.id == "minimax" || row.id == "minimax-cn";
        EXPECT_EQ(provider.isMiniMax(), miniMax);
        // isPreview is true for exactly the two MiniMax providers.
        EXPECT_EQ(provider.isPreview(), miniMax);

        // Passthrough by model: always for the default users, only "kimi-k3" for moonshot, never otherwise
        // (MiniMax passthrough is decided by the routing mode, not here).
        EXPECT_EQ(provider.usesAnthropicPassthrough("some-model"), row.passthroughByDefault);
        // "kimi-k3" passes through for moonshot even though its default passthrough flag is false.
        EXPECT_EQ(provider.usesAnthropicPassthrough("kimi-k3"), row.passthroughByDefault || row.id == "moonshot");

        // Chat models: only meta restricts them.
        EXPECT_EQ(provider.supportsChatModel("gpt-4o"), row.id != "meta");
        EXPECT_TRUE(provider.supportsChatModel("muse-spark-1"));

        // With no saved preference the default base URL is used.
        EXPECT_EQ(provider.apiBaseURL(std::nullopt), provider.defaultAPIBaseURL());
        EXPECT_EQ(provider.preferredAPIBaseURL(), provider.defaultAPIBaseURL()) << "no preference file here";
    }
}

TEST(UpstreamProviderTest, SharedRegionURLsAndPublishedHosts) {
    // The first MiniMax alternate is the CN default, so a saved CN URL is accepted by both MiniMax
    // providers.
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::miniMax).alternateAPIBaseURLs()[0],
              UpstreamProvider(UpstreamProvider::miniMaxCN).defaultAPIBaseURL());
    const auto qwenAlternates = UpstreamProvider(UpstreamProvider::qwen).alternateAPIBaseURLs();
    // Only adjacent pairs are compared here: alternates 0 and 1, and 1 and 2.
    EXPECT_NE(qwenAlternates[0], qwenAlternates[1]);
    EXPECT_NE(qwenAlternates[1], qwenAlternates[2]);
    // The attribution headers are matched against this host.
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::openRouter).defaultAPIBaseURL(), "https://openrouter.ai/api/v1");
}

TEST(UpstreamProviderTest, IdsMatchExactlyAndNothingElse) {
    // Matching is exact: case, surrounding spaces, underscore for hyphen, empty text, an inner
    // space and a capitalized id all fail.
    for (std::string_view text : {"OpenAI", " openai", "openai ", "minimax_cn", "", "lm studio", "9Router"}) {
        EXPECT_FALSE(UpstreamProvider::fromRawValue(text)) << text;
    }
    EXPECT_EQ(UpstreamProvider::fromRawValue("minimax-cn"), UpstreamProvider::miniMaxCN);
    EXPECT_EQ(UpstreamProvider::fromRawValue("9router"), UpstreamProvider::nineRouter);
    // allCases() begins with zAI and ends with lmStudio, matching the table's first and last rows.
    EXPECT_EQ(UpstreamProvider::allCases().front(), UpstreamProvider::zAI);
    EXPECT_EQ(UpstreamProvider::allCases().back(), UpstreamProvider::lmStudio);
}

TEST(UpstreamProviderTest, OptionsDescriptionListsEveryIdInTableOrder) {
    const std::string expected =
        "zai, openrouter, openai, xai, chutes, groq, cerebras, omlx, google, deepseek, moonshot, meta, mistral, "
        "minimax, minimax-cn, qwen, 9router, ollama, lmstudio";
    // Ids are joined with ", " in allCases() order, and CorvaneDefaults gives the same text.
    EXPECT_EQ(UpstreamProvider::cliOptionsDescription(), expected);
    EXPECT_EQ(CorvaneDefaults::providerOptionsDescription(), expected);
    EXPECT_EQ(CorvaneDefaults::defaultPort, 4000);
}

TEST(UpstreamProviderTest, ModelRules) {
    const UpstreamProvider moonshot = UpstreamProvider::moonshot;
    // The moonshot model match is exact and case-sensitive, and a longer name starting with
    // "kimi-k3" does not count.
    EXPECT_TRUE(moonshot.usesAnthropicPassthrough("kimi-k3"));
    EXPECT_FALSE(moonshot.usesAnthropicPassthrough("Kimi-K3"));
    EXPECT_FALSE(moonshot.usesAnthropicPassthrough("kimi-k3-preview"));
    EXPECT_FALSE(UpstreamProvider(UpstreamProvider::google).usesAnthropicPassthrough("kimi-k3"));

    const UpstreamProvider meta = UpstreamProvider::meta;
    // meta needs the "muse-spark-" or "muse-wonder-" prefix, hyphen included, so the bare names
    // fail while "muse-spark-" alone passes; the match is case-sensitive. openAI accepts even an
    // empty model name.
    EXPECT_FALSE(meta.supportsChatModel("muse-spark"));
    EXPECT_FALSE(meta.supportsChatModel("muse-wonder"));
    EXPECT_TRUE(meta.supportsChatModel("muse-spark-"));
    EXPECT_TRUE(meta.supportsChatModel("muse-wonder-2"));
    EXPECT_FALSE(meta.supportsChatModel("Muse-spark-1"));
    EXPECT_TRUE(UpstreamProvider(UpstreamProvider::openAI).supportsChatModel(""));
}

TEST(UpstreamProviderTest, AnthropicEndpointFromTheBaseURLInUse) {
    struct Case {
        UpstreamProvider provider;
        std::string baseURL;
        std::optional<std::string> expected;
    };
    // Trailing slashes are stripped first. For moonshot, a final "/anthropic" stays, a final "/v1"
    // becomes "/anthropic", and any other path gets "/anthropic" appended. omlx just drops "/v1",
    // meta only loses its trailing slash, and providers without passthrough give nullopt.
    const std::vector<Case> cases{
        {UpstreamProvider::moonshot, "https://example.test/anthropic///", "https://example.test/anthropic"},
        {UpstreamProvider::moonshot, "https://example.test/v1//", "https://example.test/anthropic"},
        {UpstreamProvider::moonshot, "https://example.test/api/v2", "https://example.test/api/v2/anthropic"},
        {UpstreamProvider::deepSeek, "https://api.deepseek.com/v1", "https://api.deepseek.com/anthropic"},
        {UpstreamProvider::miniMaxCN, "https://api.minimaxi.com/v1/", "https://api.minimaxi.com/anthropic"},
        {UpstreamProvider::omlx, "http://localhost:8000/v1", "http://localhost:8000"},
        {UpstreamProvider::meta, "https://example.test/compat/", "https://example.test/compat"},
        {UpstreamProvider::openAI, "https://api.openai.com/v1", std::nullopt},
        {UpstreamProvider::mistral, "https://api.mistral.ai/v1", std::nullopt},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(test.provider.anthropicPassthroughBaseURL(test.baseURL), test.expected)
            << test.provider.rawValue() << " " << test.baseURL;
    }
}

TEST(UpstreamProviderTest, SavedPreferenceChoosesOnlyAmongTheProvidersOwnURLs) {
    const UpstreamProvider miniMax = UpstreamProvider::miniMax;
    const UpstreamProvider miniMaxCN = UpstreamProvider::miniMaxCN;
    // "china" is the first MiniMax alternate, the same as the CN default, and "international" is
    // the MiniMax default.
    const std::string china(miniMax.alternateAPIBaseURLs()[0]);
    const std::string international(miniMax.defaultAPIBaseURL());

    // Surrounding whitespace and the trailing slash are trimmed before the value is matched
    // against the provider's own URLs.
    EXPECT_EQ(miniMax.apiBaseURL("  " + china + "/ \n"), china);
    EXPECT_EQ(miniMaxCN.apiBaseURL("  " + china + "/ \n"), china);
    // CN has no alternates, so the international URL is not among its own and the CN default is
    // returned instead.
    EXPECT_EQ(miniMaxCN.apiBaseURL(international), china) << "the other region is refused";
    // Extra leading and trailing slashes are stripped before matching, so this still resolves to
    // the stored URL.
    EXPECT_EQ(miniMax.apiBaseURL("//" + china + "//"), china);
    for (const std::string& bad : {china + "?region=cn", china + "#top", "https://user@" + china.substr(8),
                                   "https://user:secret@" + china.substr(8), std::string("not a url"),
                                   std::string("/"), std::string("")}) {
        EXPECT_EQ(miniMax.apiBaseURL(bad), international) << bad;
    }
    const UpstreamProvider ollama = UpstreamProvider::ollama;
    // A local provider refuses any URL it does not list, even the same host on another port.
    EXPECT_EQ(ollama.apiBaseURL("http://localhost:11435/v1"), "http://localhost:11434/v1");
    const UpstreamProvider qwen = UpstreamProvider::qwen;
    // Every qwen alternate is accepted unchanged.
    for (std::string_view alternate : qwen.alternateAPIBaseURLs()) {
        EXPECT_EQ(qwen.apiBaseURL(std::string(alternate)), alternate);
    }
}

// The desktop application's defaults domain, written the way it writes it: an XML property list.
void writePreferences(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& extra = "") {
    // Overwrites the preference file under the temporary home. Values are written into string
    // elements without XML escaping, and extra is raw XML placed inside the dict, so non-string
    // values can be injected.
    const auto directory = paths::homeDirectory() / "Library" / "Preferences";
    std::filesystem::create_directories(directory);
    std::ofstream file(directory / "com.hollowmere.Corvane.plist");
    file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) file << "<key>" << key << "</key><string>" << value << "</string>\n";
    file << extra << "</dict>\n</plist>\n";
}

TEST(UpstreamProviderTest, PreferredBaseURLReadsTheDefaultsDomainOnEveryCall) {
    testing::TempHome home;
    const UpstreamProvider qwen = UpstreamProvider::qwen;
    const std::string second(qwen.alternateAPIBaseURLs()[1]);

    // The qwen value has a leading space and a trailing slash to be normalized away. The ollama
    // value is not one of its URLs, and the minimax entry is an integer rather than a string.
    writePreferences({{"corvane.upstreamAPIBaseURL.qwen", " " + second + "/"},
                      {"corvane.upstreamAPIBaseURL.ollama", "http://localhost:9999/v1"}},
                     "<key>corvane.upstreamAPIBaseURL.minimax</key><integer>3</integer>\n");
    EXPECT_EQ(qwen.preferredAPIBaseURL(), second);
    // The ollama preference is refused, so its default is returned.
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::ollama).preferredAPIBaseURL(), "http://localhost:11434/v1");
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::miniMax).preferredAPIBaseURL(), "https://api.minimax.io/v1")
        << "a value that is not a string counts as no preference";
    // openAI has no entry, so its default is used.
    EXPECT_EQ(UpstreamProvider(UpstreamProvider::openAI).preferredAPIBaseURL(), "https://api.openai.com/v1");

    // A change by the desktop application shows at the next call.
    const std::string third(qwen.alternateAPIBaseURLs()[2]);
    // The file is rewritten with only the qwen key; with no caching, the very next call sees the
    // new value.
    writePreferences({{"corvane.upstreamAPIBaseURL.qwen", third}});
    EXPECT_EQ(qwen.preferredAPIBaseURL(), third);

    // An unreadable domain is the same as none.
    {
        // Overwrites the file with text that is not a property list.
        std::ofstream broken(paths::homeDirectory() / "Library" / "Preferences" / "com.hollowmere.Corvane.plist");
        broken << "this is not a property list";
    }
    EXPECT_EQ(qwen.preferredAPIBaseURL(), qwen.defaultAPIBaseURL());
}

TEST(UpstreamProviderTest, HashFollowsTheId) {
    // All 19 providers stay distinct in the set, and the hash equals the string_view hash of the
    // provider's id.
    std::unordered_set<UpstreamProvider> set(UpstreamProvider::allCases().begin(), UpstreamProvider::allCases().end());
    EXPECT_EQ(set.size(), 19u);
    EXPECT_EQ(std::hash<UpstreamProvider>{}(UpstreamProvider::groq), std::hash<std::string_view>{}("groq"));
}

}  // namespace
}  // namespace corvane
