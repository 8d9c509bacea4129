/*
 * Reads one named argument of a tool call from an optional JSON object and returns it as an
 * ArgumentReading: the value, or the caller's default together with a finished error result.
 * argumentValue is the shared lookup, and every typed reader here starts with it or with a value
 * it found. An absent argument gives the default and no error. A present value of the wrong type,
 * or one out of range, gives the default plus an error that the caller answers with before reading
 * anything else. keyArgument runs stringArgument first and then the key validator;
 * promptCachingArgument takes a value that was already looked up.
 */
#include "cli/mcp/tool_arguments.hpp"

#include "core/secrets/api_key_validator.hpp"

namespace corvane::cli::mcp {
namespace {

// Upper bound of a TCP port; any integer above it, and any negative one, gets the generic
// "Expected integer" message.
constexpr std::int64_t highestPort = 65535;
// Ports 1..1023 are in range but refused with the more specific message, for example "Invalid port
// 80. Use 1024-65535."
constexpr std::int64_t lowestUnprivilegedPort = 1024;

}  // namespace

const boost::json::value* argumentValue(ToolArguments arguments, std::string_view name) {
    // A call with no arguments object reads every argument as absent rather than failing.
    if (!arguments) return nullptr;
    return arguments->if_contains(name);
}

std::optional<std::int64_t> integerValue(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    return std::nullopt;
}

bool flagArgument(ToolArguments arguments, std::string_view name) {
    const auto* value = argumentValue(arguments, name);
    return value && value->is_bool() && value->get_bool();
}

ArgumentReading<std::uint16_t> portArgument(ToolArguments arguments, std::string_view name,
                                            std::uint16_t defaultPort, std::string_view tool, bool allowZero) {
    const auto* value = argumentValue(arguments, name);
    if (!value) return {defaultPort, std::nullopt};
    // A uint64 value lies beyond int64, so it is out of range like any other large number.
    const auto number = integerValue(*value);
    // Catches non-integers (a string, null, 4000.0), negatives and values above 65535, for example
    // 70000, all with one message under code E030.
    if (!number || *number < 0 || *number > highestPort) {
        return {defaultPort, toolError(tool, "E030",
                                       allowZero ? "Invalid port argument. Expected integer 0 or 1024-65535."
                                                 : "Invalid port argument. Expected integer 1024-65535.")};
    }
    // Zero passes only when allowZero is set. With allowZero false, 0 gets past the range check
    // and lands in the second message: "Invalid port 0. Use 1024-65535."
    if (*number >= lowestUnprivilegedPort || (*number == 0 && allowZero)) {
        return {static_cast<std::uint16_t>(*number), std::nullopt};
    }
    return {defaultPort,
            toolError(tool, "E030",
                      "Invalid port " + std::to_string(*number) +
                          (allowZero ? ". Use 1024-65535, or 0 for auto-assign." : ". Use 1024-65535."))};
}

ArgumentReading<std::optional<std::string>> stringArgument(ToolArguments arguments, std::string_view name,
                                                           const std::optional<std::string>& defaultValue,
                                                           std::string_view tool) {
    const auto* value = argumentValue(arguments, name);
    if (!value) return {defaultValue, std::nullopt};
    // A present null fails this test, so it gets the E035 error rather than the default.
    if (value->is_string()) return {std::string(value->get_string()), std::nullopt};
    return {defaultValue, toolError(tool, "E035", "Invalid " + std::string(name) + " argument. Expected string.")};
}

ArgumentReading<std::optional<std::string>> keyArgument(ToolArguments arguments,
                                                        const std::optional<std::string>& defaultKey,
                                                        std::string_view tool) {
    auto read = stringArgument(arguments, "key", defaultKey, tool);
    // An error, or an absent key with no default, is passed through untouched, and the validator
    // never sees it.
    if (read.error || !read.value) return read;
    // The validator's key is returned instead of the string that was read, since checking may
    // change it (trimming).
    auto checked = APIKeyValidator::checked(*read.value);
    if (!checked.result.succeeded) {
        // On a failed check the value is none, not the default, and the validator's own code,
        // message and hint become the error.
        return {std::nullopt, toolError(tool, checked.result.code, checked.result.message, checked.result.hint)};
    }
    return {std::move(checked.key), std::nullopt};
}

ArgumentReading<CLIPromptCachingMode> promptCachingArgument(const boost::json::value* value,
                                                            CLIPromptCachingMode defaultMode, std::string_view tool) {
    if (!value) return {defaultMode, std::nullopt};
    if (value->is_string()) {
        // A string that promptCachingModeFromArgument does not accept falls through, like a
        // non-string, to the E050 error with the default mode.
        if (auto mode = promptCachingModeFromArgument(value->get_string())) return {*mode, std::nullopt};
    }
    return {defaultMode,
            toolError(tool, "E050", "Invalid prompt_caching value.", std::string("Use auto, observe-only, or off."))};
}

}  // namespace corvane::cli::mcp
