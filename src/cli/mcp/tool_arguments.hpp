#pragma once
// Reading one tool argument: the value, or the finished error result the call answers
// with. An argument is absent when the call has no arguments object or the key is
// missing; a present null is a value of the wrong type.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mcp/tool_result.hpp"
#include "cli/support/cli_option_modes.hpp"

namespace corvane::cli::mcp {

// The arguments of one call; none when the call carried none.
using ToolArguments = const boost::json::object*;

template <typename Value>
struct ArgumentReading {
    Value value{};
    std::optional<ToolResult> error;  // set: answer the call with it and read nothing more
};

// The argument's value, or none when it is absent.
const boost::json::value* argumentValue(ToolArguments arguments, std::string_view name);

// A JSON integer (never a double such as 4000.0) that fits 64 bits.
std::optional<std::int64_t> integerValue(const boost::json::value& value);
// True only for the JSON boolean true.
bool flagArgument(ToolArguments arguments, std::string_view name);

ArgumentReading<std::uint16_t> portArgument(ToolArguments arguments, std::string_view name,
                                            std::uint16_t defaultPort, std::string_view tool, bool allowZero);
ArgumentReading<std::optional<std::string>> stringArgument(ToolArguments arguments, std::string_view name,
                                                           const std::optional<std::string>& defaultValue,
                                                           std::string_view tool);
// The "key" argument (else `defaultKey`) as stringArgument reads it, trimmed and held to the key
// rule (APIKeyValidator::checked); a broken rule answers with its code and texts.
ArgumentReading<std::optional<std::string>> keyArgument(ToolArguments arguments,
                                                        const std::optional<std::string>& defaultKey,
                                                        std::string_view tool);
ArgumentReading<CLIPromptCachingMode> promptCachingArgument(const boost::json::value* value,
                                                            CLIPromptCachingMode defaultMode, std::string_view tool);

}  // namespace corvane::cli::mcp
