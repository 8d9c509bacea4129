#pragma once
// Checks of the provider, model filter, discovery base URL and line-count arguments.
// Pure: each gives the accepted value or a code and a message; the calling tool turns a
// failure into its error result with a suggestion of its own.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/upstream_provider.hpp"

namespace corvane::cli::mcp {

struct ArgumentFailure {
    std::string code;
    std::string message;
    bool operator==(const ArgumentFailure&) const = default;
};

template <typename Value>
struct MCPArgumentValidation {
    std::variant<Value, ArgumentFailure> outcome;

    bool succeeded() const { return outcome.index() == 0; }
    const Value& value() const { return std::get<0>(outcome); }
    const ArgumentFailure& failure() const { return std::get<1>(outcome); }
    bool operator==(const MCPArgumentValidation&) const = default;
};

struct LineCountRange {
    std::int64_t low;
    std::int64_t high;
};

namespace MCPArgumentValidator {

// `value` is the argument as looked up (none when absent); `tool` names the caller and
// appears in no message.
MCPArgumentValidation<UpstreamProvider> provider(const boost::json::value* value, std::string_view defaultID,
                                                 std::string_view tool);
MCPArgumentValidation<std::optional<UpstreamProvider>> optionalProvider(const boost::json::value* value,
                                                                        std::string_view tool);
MCPArgumentValidation<std::optional<std::string>> modelFilter(const boost::json::value* value, std::string_view tool);
// The override as given (already read as text); success returns it trimmed, not normalised.
MCPArgumentValidation<std::string> modelDiscoveryBaseURL(const std::optional<std::string>& override,
                                                         UpstreamProvider provider, std::string_view tool);
MCPArgumentValidation<std::int64_t> lineCount(const boost::json::value* value, std::int64_t defaultCount,
                                              std::string_view name, std::string_view tool, LineCountRange range);

// "Valid providers: " and every provider id, joined by ", ".
std::string validProvidersText();

// Lower-case scheme and host, trailing "/" removed, http(s) with a host and nothing else.
std::optional<std::string> normalizedBaseURL(std::string_view text);

}  // namespace MCPArgumentValidator

}  // namespace corvane::cli::mcp
