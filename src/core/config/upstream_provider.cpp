/*
 * Holds every upstream provider's fixed facts in one compile-time table indexed by the provider's
 * case value, and implements UpstreamProvider's accessors as lookups into that table. makeTable
 * builds each row with the cloud, local or miniMaxFacts builder and then patches per-provider
 * differences by case index, so the row order in its initializer must match the Case order.
 * Parameter lists, rewrites, alternates and fallback models are static arrays that rows reference
 * through spans. fromRawValue, allCases and cliOptionsDescription all walk the same table in case
 * order.
 */
#include "core/config/upstream_provider.hpp"

#include <array>
#include <utility>

namespace corvane {
namespace {

using Texts = std::span<const std::string_view>;

// Extra base URLs returned by alternateAPIBaseURLs. Rows without their own array get an empty
// span.
constexpr std::string_view miniMaxAlternates[] = {"https://api.minimaxi.com/v1"};
constexpr std::string_view qwenAlternates[] = {
    "https://token-plan.ap-southeast-1.maas.aliyuncs.com/compatible-mode/v1",
    "https://token-plan.cn-beijing.maas.aliyuncs.com/compatible-mode/v1",
    "https://dashscope.aliyuncs.com/compatible-mode/v1",
};

// Parameter names that unsupportedAnthropicParameters reports for each provider. The table only
// stores them; callers decide what to do with them.
constexpr std::string_view deepSeekAnthropicUnsupported[] = {
    "top_k", "service_tier", "mcp_servers", "container", "metadata", "context_management"};
constexpr std::string_view moonshotAnthropicUnsupported[] = {
    "temperature", "top_p", "top_k", "thinking", "service_tier", "mcp_servers", "container", "context_management"};
constexpr std::string_view metaAnthropicUnsupported[] = {
    "stop_sequences", "top_k", "container", "inference_geo", "mcp_servers", "context_management"};
constexpr std::string_view miniMaxAnthropicUnsupported[] = {
    "top_k", "stop_sequences", "service_tier", "mcp_servers", "container", "context_management"};

// Parameter names that unsupportedOpenAIParameters reports. Rows left unpatched report none.
constexpr std::string_view googleOpenAIUnsupported[] = {
    "logprobs", "top_logprobs", "logit_bias", "seed", "frequency_penalty", "presence_penalty"};
constexpr std::string_view deepSeekOpenAIUnsupported[] = {
    "n", "max_completion_tokens", "logit_bias", "seed", "parallel_tool_calls"};
constexpr std::string_view moonshotOpenAIUnsupported[] = {
    "temperature", "top_p", "n", "presence_penalty", "frequency_penalty"};
constexpr std::string_view metaOpenAIUnsupported[] = {
    "stop", "verbosity", "logit_bias", "prediction", "web_search_options", "modalities", "audio"};
constexpr std::string_view mistralOpenAIUnsupported[] = {"logprobs", "top_logprobs", "logit_bias", "stream_options"};
constexpr std::string_view miniMaxOpenAIUnsupported[] = {"n", "response_format", "stream_options", "function_call"};

// Name pairs returned by parameterRewrites. The mistral row has two pairs and the moonshot row has
// one.
constexpr ParameterRewrite moonshotRewrites[] = {{"max_completion_tokens", "max_tokens"}};
constexpr ParameterRewrite mistralRewrites[] = {{"seed", "random_seed"}, {"max_completion_tokens", "max_tokens"}};

// Shared by both rows built with miniMaxFacts as fallbackModelIDs. The first entry is also their
// defaultAgentModel.
constexpr std::string_view miniMaxFallbackModels[] = {
    "MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5", "MiniMax-M2.5-highspeed",
    "MiniMax-M2.1", "MiniMax-M2.1-highspeed", "MiniMax-M2"};

// Passthrough decides how usesAnthropicPassthrough answers for a given model. AnthropicBase
// decides how anthropicPassthroughBaseURL rewrites a base URL; none means no passthrough URL at
// all.
enum class Passthrough { never, always, kimiK3Only };
enum class AnthropicBase { none, anthropicSuffix, stripV1 };

// One provider row. The builders fill it positionally, so reordering the fields would misplace
// every builder's values.
struct Facts {
    std::string_view id;
    std::string_view title;
    std::string_view defaultBaseURL;
    Texts alternates;
    std::optional<std::string_view> secretKey;
    bool isLocal;
    bool supportsContextCompaction;
    bool supportsAnthropicPassthrough;
    bool usesAnthropicPassthroughByDefault;
    Passthrough passthrough;
    AnthropicBase anthropicBase;
    Texts unsupportedAnthropic;
    Texts unsupportedOpenAI;
    std::span<const ParameterRewrite> rewrites;
    std::optional<TemperatureRange> temperature;
    std::optional<Texts> fallbackModels;
    std::optional<std::string_view> defaultAgentModel;
};

// Empty spans, so rows without lists report empty lists rather than missing ones.
constexpr Texts none{};
constexpr std::span<const ParameterRewrite> noRewrites{};
constexpr TemperatureRange miniMaxTemperature{0.01, 1.0};

// A cloud row is not local, so requiresAPIKey is true. It has no compaction, no passthrough, no
// lists, no temperature range and no fallback or default agent model.
constexpr Facts cloud(std::string_view id, std::string_view title, std::string_view baseURL, std::string_view secretKey) {
    return Facts{id,   title, baseURL, none, secretKey, false, false, false, false, Passthrough::never,
                 AnthropicBase::none, none, none, noRewrites, std::nullopt, std::nullopt, std::nullopt};
}

// A local row sets isLocal, which also makes requiresAPIKey false and autoSelectDiscoveredModels
// true. Its credential name may be nullopt.
constexpr Facts local(std::string_view id, std::string_view title, std::string_view baseURL,
                      std::optional<std::string_view> secretKey, bool compaction) {
    return Facts{id,   title, baseURL, none, secretKey, true, compaction, false, false, Passthrough::never,
                 AnthropicBase::none, none, none, noRewrites, std::nullopt, std::nullopt, std::nullopt};
}

// Supports passthrough, but the passthrough rule stays never, so usesAnthropicPassthrough is false
// for every model. Only ProxyConfiguration's miniMaxRoutingMode turns passthrough on for these
// rows.
constexpr Facts miniMaxFacts(std::string_view id, std::string_view title, std::string_view baseURL, Texts alternates,
                             std::string_view secretKey) {
    Facts facts = cloud(id, title, baseURL, secretKey);
    facts.alternates = alternates;
    facts.supportsAnthropicPassthrough = true;
    facts.anthropicBase = AnthropicBase::anthropicSuffix;
    facts.unsupportedAnthropic = miniMaxAnthropicUnsupported;
    facts.unsupportedOpenAI = miniMaxOpenAIUnsupported;
    facts.temperature = miniMaxTemperature;
    facts.fallbackModels = Texts{miniMaxFallbackModels};
    facts.defaultAgentModel = miniMaxFallbackModels[0];
    return facts;
}

// Patches after the initializer override builder defaults; each patch index must name the row it
// intends.
constexpr std::array<Facts, UpstreamProvider::caseCount> makeTable() {
    std::array<Facts, UpstreamProvider::caseCount> table{
        cloud("zai", "z.ai", "https://api.z.ai/api/coding/paas/v4", "ZAI_API_KEY"),
        cloud("openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY"),
        cloud("openai", "OpenAI", "https://api.openai.com/v1", "OPENAI_API_KEY"),
        cloud("xai", "xAI (Grok)", "https://api.x.ai/v1", "XAI_API_KEY"),
        cloud("chutes", "Chutes", "https://llm.chutes.ai/v1", "CHUTES_API_KEY"),
        cloud("groq", "Groq", "https://api.groq.com/openai/v1", "GROQ_API_KEY"),
        cloud("cerebras", "Cerebras", "https://api.cerebras.ai/v1", "CEREBRAS_API_KEY"),
        local("omlx", "oMLX", "http://localhost:8000/v1", "OMLX_API_KEY", true),
        cloud("google", "Google (Gemini)", "https://generativelanguage.googleapis.com/v1beta/openai", "GOOGLE_API_KEY"),
        cloud("deepseek", "DeepSeek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"),
        cloud("moonshot", "Moonshot.ai (Kimi)", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"),
        cloud("meta", "Meta (Muse)", "https://api.llama.com/v1", "MODEL_API_KEY"),
        cloud("mistral", "Mistral", "https://api.mistral.ai/v1", "MISTRAL_API_KEY"),
        miniMaxFacts("minimax", "MiniMax", "https://api.minimax.io/v1", miniMaxAlternates, "MINIMAX_API_KEY"),
        miniMaxFacts("minimax-cn", "MiniMax CN", "https://api.minimaxi.com/v1", none, "MINIMAX_CN_API_KEY"),
        cloud("qwen", "Qwen", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "QWEN_API_KEY"),
        local("9router", "9Router", "http://localhost:20128/v1", "NINEROUTER_API_KEY", false),
        local("ollama", "Ollama", "http://localhost:11434/v1", std::nullopt, true),
        local("lmstudio", "LM Studio", "http://localhost:1234/v1", std::nullopt, true),
    };

    table[UpstreamProvider::zAI].defaultAgentModel = "glm-4.7";

    Facts& omlx = table[UpstreamProvider::omlx];
    // The chained assignment sets both the support and the default flag to true.
    omlx.supportsAnthropicPassthrough = omlx.usesAnthropicPassthroughByDefault = true;
    omlx.passthrough = Passthrough::always;
    omlx.anthropicBase = AnthropicBase::stripV1;

    table[UpstreamProvider::google].unsupportedOpenAI = googleOpenAIUnsupported;

    Facts& deepSeek = table[UpstreamProvider::deepSeek];
    deepSeek.supportsAnthropicPassthrough = deepSeek.usesAnthropicPassthroughByDefault = true;
    deepSeek.passthrough = Passthrough::always;
    deepSeek.anthropicBase = AnthropicBase::anthropicSuffix;
    deepSeek.unsupportedAnthropic = deepSeekAnthropicUnsupported;
    deepSeek.unsupportedOpenAI = deepSeekOpenAIUnsupported;

    Facts& moonshot = table[UpstreamProvider::moonshot];
    moonshot.supportsAnthropicPassthrough = true;
    // Supports passthrough but not by default; usesAnthropicPassthrough is true only for the exact
    // model id "kimi-k3".
    moonshot.passthrough = Passthrough::kimiK3Only;
    moonshot.anthropicBase = AnthropicBase::anthropicSuffix;
    moonshot.unsupportedAnthropic = moonshotAnthropicUnsupported;
    moonshot.unsupportedOpenAI = moonshotOpenAIUnsupported;
    moonshot.rewrites = moonshotRewrites;

    Facts& meta = table[UpstreamProvider::meta];
    meta.supportsAnthropicPassthrough = meta.usesAnthropicPassthroughByDefault = true;
    meta.passthrough = Passthrough::always;
    meta.anthropicBase = AnthropicBase::stripV1;
    meta.unsupportedAnthropic = metaAnthropicUnsupported;
    meta.unsupportedOpenAI = metaOpenAIUnsupported;

    table[UpstreamProvider::qwen].alternates = qwenAlternates;

    Facts& mistral = table[UpstreamProvider::mistral];
    mistral.unsupportedOpenAI = mistralOpenAIUnsupported;
    mistral.rewrites = mistralRewrites;

    return table;
}

constexpr std::array<Facts, UpstreamProvider::caseCount> table = makeTable();

// Builds one provider per case value from 0 to caseCount-1 in order, which assumes the Case values
// are contiguous from zero.
template <std::size_t... Index>
constexpr std::array<UpstreamProvider, sizeof...(Index)> makeAllCases(std::index_sequence<Index...>) {
    return {UpstreamProvider(static_cast<UpstreamProvider::Case>(Index))...};
}

constexpr auto allProviders = makeAllCases(std::make_index_sequence<UpstreamProvider::caseCount>{});

// Indexes without a bounds check, so value() must be below caseCount.
const Facts& facts(UpstreamProvider provider) { return table[provider.value()]; }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// A linear, case-sensitive exact match on the table ids; "MiniMax" finds nothing. The ids are
// unique, so at most one row matches.
std::optional<UpstreamProvider> UpstreamProvider::fromRawValue(std::string_view rawValue) {
    for (UpstreamProvider provider : allProviders) {
        if (facts(provider).id == rawValue) return provider;
    }
    return std::nullopt;
}

std::span<const UpstreamProvider> UpstreamProvider::allCases() { return allProviders; }

// Example result: "zai, openrouter, openai, ...", comma-space separated in case order with no
// trailing separator.
std::string UpstreamProvider::cliOptionsDescription() {
    std::string joined;
    for (UpstreamProvider provider : allProviders) {
        if (!joined.empty()) joined += ", ";
        joined += provider.rawValue();
    }
    return joined;
}

std::string_view UpstreamProvider::rawValue() const { return facts(*this).id; }
std::string_view UpstreamProvider::title() const { return facts(*this).title; }
std::string_view UpstreamProvider::defaultAPIBaseURL() const { return facts(*this).defaultBaseURL; }
std::span<const std::string_view> UpstreamProvider::alternateAPIBaseURLs() const { return facts(*this).alternates; }
std::optional<std::string_view> UpstreamProvider::secretKey() const { return facts(*this).secretKey; }
// Only the local flag decides this, so a local row that does have a credential name still does not
// require a key.
bool UpstreamProvider::requiresAPIKey() const { return !facts(*this).isLocal; }
bool UpstreamProvider::isLocal() const { return facts(*this).isLocal; }
bool UpstreamProvider::autoSelectDiscoveredModels() const { return facts(*this).isLocal; }
bool UpstreamProvider::supportsContextCompaction() const { return facts(*this).supportsContextCompaction; }
bool UpstreamProvider::supportsAnthropicPassthrough() const { return facts(*this).supportsAnthropicPassthrough; }
bool UpstreamProvider::usesAnthropicPassthroughByDefault() const {
    return facts(*this).usesAnthropicPassthroughByDefault;
}

// The trailing return is reached only for a value outside the enum.
bool UpstreamProvider::usesAnthropicPassthrough(std::string_view modelID) const {
    switch (facts(*this).passthrough) {
        case Passthrough::always: return true;
        case Passthrough::kimiK3Only: return modelID == "kimi-k3";
        case Passthrough::never: return false;
    }
    return false;
}

std::span<const std::string_view> UpstreamProvider::unsupportedAnthropicParameters() const {
    return facts(*this).unsupportedAnthropic;
}

std::optional<std::string> UpstreamProvider::anthropicPassthroughBaseURL(std::string_view baseURL) const {
    const AnthropicBase rule = facts(*this).anthropicBase;
    if (rule == AnthropicBase::none) return std::nullopt;
    std::string_view trimmed = baseURL;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (rule == AnthropicBase::anthropicSuffix) {
        if (endsWith(trimmed, "/anthropic")) return std::string(trimmed);
        if (endsWith(trimmed, "/v1")) return std::string(trimmed.substr(0, trimmed.size() - 3)) + "/anthropic";
        return std::string(trimmed) + "/anthropic";
    }
    if (endsWith(trimmed, "/v1")) return std::string(trimmed.substr(0, trimmed.size() - 3));
    return std::string(trimmed);
}

std::span<const std::string_view> UpstreamProvider::unsupportedOpenAIParameters() const {
    return facts(*this).unsupportedOpenAI;
}
std::span<const ParameterRewrite> UpstreamProvider::parameterRewrites() const { return facts(*this).rewrites; }
std::optional<TemperatureRange> UpstreamProvider::temperatureRange() const { return facts(*this).temperature; }

std::optional<std::span<const std::string_view>> UpstreamProvider::fallbackModelIDs() const {
    return facts(*this).fallbackModels;
}
std::optional<std::string_view> UpstreamProvider::defaultAgentModel() const { return facts(*this).defaultAgentModel; }

// Only the meta provider restricts chat models, and it accepts ids with either prefix only; every
// other provider accepts any id, including empty.
bool UpstreamProvider::supportsChatModel(std::string_view modelID) const {
    if (case_ != meta) return true;
    return modelID.starts_with("muse-spark-") || modelID.starts_with("muse-wonder-");
}

// Matches both MiniMax cases, which is what ProxyConfiguration's routing mode check relies on.
bool UpstreamProvider::isMiniMax() const { return case_ == miniMax || case_ == miniMaxCN; }

}  // namespace corvane
