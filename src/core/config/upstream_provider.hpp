#pragma once
// The nineteen upstream providers and every fact we keep about each of them.
// Call sites never spell a provider fact out; they ask the provider.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct ParameterRewrite {
    std::string_view from;
    std::string_view to;
};

struct TemperatureRange {
    double lowerBound;
    double upperBound;
    bool operator==(const TemperatureRange&) const = default;
};

class UpstreamProvider {
public:
    // Declaration order is table order: allCases, listings and option help follow it.
    enum Case : std::uint8_t {
        zAI,
        openRouter,
        openAI,
        xAI,
        chutes,
        groq,
        cerebras,
        omlx,
        google,
        deepSeek,
        moonshot,
        meta,
        mistral,
        miniMax,
        miniMaxCN,
        qwen,
        nineRouter,
        ollama,
        lmStudio,
    };
    static constexpr std::size_t caseCount = 19;

    constexpr UpstreamProvider(Case value) : case_(value) {}
    constexpr Case value() const { return case_; }
    friend constexpr bool operator==(UpstreamProvider, UpstreamProvider) = default;

    // Exact, case-sensitive match on the provider id; no trimming.
    static std::optional<UpstreamProvider> fromRawValue(std::string_view rawValue);
    static std::span<const UpstreamProvider> allCases();
    // The ids of all providers joined by ", " for option help and hints.
    static std::string cliOptionsDescription();

    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    std::string_view title() const;

    std::string_view defaultAPIBaseURL() const;
    std::span<const std::string_view> alternateAPIBaseURLs() const;
    std::string_view modelsPath() const { return "/models"; }
    std::string_view chatCompletionsPath() const { return "/chat/completions"; }

    // Name in the credential store and of the environment variable that may carry the key.
    std::optional<std::string_view> secretKey() const;
    bool requiresAPIKey() const;
    bool isLocal() const;
    bool autoSelectDiscoveredModels() const;
    bool supportsContextCompaction() const;

    bool supportsAnthropicPassthrough() const;
    bool usesAnthropicPassthroughByDefault() const;
    bool usesAnthropicPassthrough(std::string_view modelID) const;
    std::span<const std::string_view> unsupportedAnthropicParameters() const;
    // The Anthropic endpoint derived from the base URL in use; none for providers without one.
    std::optional<std::string> anthropicPassthroughBaseURL(std::string_view baseURL) const;

    std::span<const std::string_view> unsupportedOpenAIParameters() const;
    std::span<const ParameterRewrite> parameterRewrites() const;
    std::optional<TemperatureRange> temperatureRange() const;

    std::optional<std::span<const std::string_view>> fallbackModelIDs() const;
    std::optional<std::string_view> defaultAgentModel() const;
    bool supportsChatModel(std::string_view modelID) const;
    bool isMiniMax() const;
    bool isPreview() const { return isMiniMax(); }

    // A saved preference may only pick the default or one of the alternate base URLs.
    std::string apiBaseURL(const std::optional<std::string>& savedPreference) const;
    // Reads "corvane.upstreamAPIBaseURL.<id>" from the "com.hollowmere.Corvane" defaults
    // domain on every call (the desktop application may change it at any time).
    std::string preferredAPIBaseURL() const;

private:
    Case case_;
};

inline constexpr std::string_view userDefaultsSuiteName = "com.hollowmere.Corvane";
inline constexpr std::string_view upstreamAPIBaseURLPreferencePrefix = "corvane.upstreamAPIBaseURL.";

}  // namespace corvane

template <>
struct std::hash<corvane::UpstreamProvider> {
    std::size_t operator()(corvane::UpstreamProvider provider) const noexcept {
        return std::hash<std::string_view>{}(provider.rawValue());
    }
};
