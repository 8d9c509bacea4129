/*
 * Validates MCP tool arguments one kind at a time. Each check returns an MCPArgumentValidation
 * holding either the accepted value or an ArgumentFailure with a code and message. Providers go
 * through UpstreamProvider::fromRawValue, and optionalProvider treats an absent argument as
 * success. Base URLs are normalised and compared with the provider's approved endpoints, and
 * counts are bounded by a LineCountRange.
 */
#include "cli/mcp/mcp_argument_validator.hpp"

#include <array>

#include "core/config/provider_credential_resolver.hpp"
#include "core/format/text.hpp"

namespace corvane::cli::mcp::MCPArgumentValidator {
namespace {

// The only accepted model filters; a filter must match one of these exactly.
constexpr std::array<std::string_view, 4> modelFilters{"exacto", "verified", "tool-calling", "chat"};

template <typename Value>
MCPArgumentValidation<Value> failed(std::string code, std::string message) {
    return {ArgumentFailure{std::move(code), std::move(message)}};
}

// Any text that fromRawValue rejects is E001, and the message quotes the text.
MCPArgumentValidation<UpstreamProvider> providerFromText(std::string_view text) {
    if (auto provider = UpstreamProvider::fromRawValue(text)) return {*provider};
    return failed<UpstreamProvider>("E001", "Unknown provider: " + std::string(text) + ".");
}

}  // namespace

MCPArgumentValidation<UpstreamProvider> provider(const boost::json::value* value, std::string_view defaultID,
                                                 std::string_view) {
    // An absent argument falls back to defaultID, which goes through the same lookup and can fail
    // too.
    if (!value) return providerFromText(defaultID);
    if (!value->is_string()) {
        return failed<UpstreamProvider>("E001", "Invalid provider argument. Expected provider string.");
    }
    return providerFromText(value->get_string());
}

MCPArgumentValidation<std::optional<UpstreamProvider>> optionalProvider(const boost::json::value* value,
                                                                        std::string_view tool) {
    // Absent is a success with no provider. A present value goes through provider with an empty
    // default, which is never used because value is set.
    if (!value) return {std::optional<UpstreamProvider>()};
    auto checked = provider(value, {}, tool);
    if (!checked.succeeded()) return {checked.failure()};
    return {std::optional<UpstreamProvider>(checked.value())};
}

MCPArgumentValidation<std::optional<std::string>> modelFilter(const boost::json::value* value, std::string_view) {
    using Result = MCPArgumentValidation<std::optional<std::string>>;
    if (!value) return {std::optional<std::string>()};
    if (!value->is_string()) {
        return failed<std::optional<std::string>>(
            "E034", "Invalid model filter argument. Expected string filter: exacto, verified, tool-calling, or chat.");
    }
    const std::string_view text = value->get_string();
    for (auto filter : modelFilters) {
        if (text == filter) return Result{std::optional<std::string>(std::string(text))};
    }
    return failed<std::optional<std::string>>(
        "E034", "Invalid model filter: " + std::string(text) + ". Use exacto, verified, tool-calling, or chat.");
}

std::string validProvidersText() {
    std::string text = "Valid providers: ";
    bool first = true;
    for (const auto& provider : UpstreamProvider::allCases()) {
        if (!first) text += ", ";
        text += provider.rawValue();
        first = false;
    }
    return text;
}

// Rejects anything the resolver cannot normalise, and anything that is not http or https after
// normalising.
std::optional<std::string> normalizedBaseURL(std::string_view text) {
    auto normalized = ProviderCredentialResolver::normalizedBaseURL(text);
    if (!normalized) return std::nullopt;
    if (!normalized->starts_with("http://") && !normalized->starts_with("https://")) return std::nullopt;
    return normalized;
}

MCPArgumentValidation<std::string> modelDiscoveryBaseURL(const std::optional<std::string>& override,
                                                         UpstreamProvider provider, std::string_view) {
    // With no override, the provider's preferred base URL is returned without being checked here.
    if (!override) return {provider.preferredAPIBaseURL()};
    const std::string trimmed = text::trimmed(*override);
    // Input that is only whitespace is its own E036 case.
    if (trimmed.empty()) return failed<std::string>("E036", "Invalid url argument. Expected an approved provider base URL.");
    const auto normalized = normalizedBaseURL(trimmed);
    if (!normalized) {
        return failed<std::string>("E036",
                                   "Invalid url argument. Expected an absolute http(s) provider base URL with no "
                                   "userinfo, query, or fragment.");
    }
    // Both sides go through normalizedBaseURL, so inputs that normalise to the same text match;
    // success returns the trimmed input as typed.
    if (normalizedBaseURL(provider.defaultAPIBaseURL()) == normalized) return {trimmed};
    // Alternates count as approved too; a URL matching none of them is E036 as unsafe.
    for (auto alternate : provider.alternateAPIBaseURLs()) {
        if (normalizedBaseURL(alternate) == normalized) return {trimmed};
    }
    return failed<std::string>("E036", "Unsafe url override for " + std::string(provider.rawValue()) +
                                           ". list_upstream_models only uses the provider's approved model endpoints.");
}

MCPArgumentValidation<std::int64_t> lineCount(const boost::json::value* value, std::int64_t defaultCount,
                                              std::string_view name, std::string_view, LineCountRange range) {
    // An absent count takes defaultCount without checking it against range.
    if (!value) return {defaultCount};
    const auto outOfRange = [&](const std::string& number) {
        return failed<std::int64_t>("E036", "Invalid " + std::string(name) + " " + number + ". Use " +
                                                std::to_string(range.low) + "-" + std::to_string(range.high) + ".");
    };
    // Example with range 1-500: 0 gives "Invalid <name> 0. Use 1-500.", while 250 passes.
    if (value->is_int64()) {
        const auto count = value->get_int64();
        if (count >= range.low && count <= range.high) return {count};
        return outOfRange(std::to_string(count));
    }
    // Beyond int64 but still a JSON integer: out of range, never wrapped.
    if (value->is_uint64()) return outOfRange(std::to_string(value->get_uint64()));
    // Floats, strings and every other JSON kind are E035.
    return failed<std::int64_t>("E035", "Invalid " + std::string(name) + " argument. Expected integer.");
}

}  // namespace corvane::cli::mcp::MCPArgumentValidator
