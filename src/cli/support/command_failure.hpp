#pragma once
// How commands fail. Commands throw; the entry point and runReporting print.
//
//   CLIFailure       a coded failure: "Error [<code>]: <message>" (+ "\n  Hint: <suggestion>")
//                    on standard error, or one AgentErrorEnvelope line on standard output
//                    with --json; then exit status 1 (or the failure's own status).
//   ExitCode         leave with this status, printing nothing more.
//   ValidationError  a usage error the parser could not see: "Error: <message>" and the
//                    command's usage on standard error, status 64.
//   anything else    "Error: <what()>" on standard error, status 1.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "core/contract/agent_envelope.hpp"

namespace corvane::cli {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 64;

class CLIFailure : public std::exception {
public:
    CLIFailure(std::string code, std::string message, std::optional<std::string> suggestion = std::nullopt,
               std::vector<NextAction> nextActions = {}, int exitStatus = exitFailure)
        : code(std::move(code)),
          message(std::move(message)),
          suggestion(std::move(suggestion)),
          nextActions(std::move(nextActions)),
          exitStatus(exitStatus) {}

    const char* what() const noexcept override { return message.c_str(); }

    std::string code;  // "E004", "E020_PROXY_STOPPED", ...
    std::string message;
    std::optional<std::string> suggestion;
    std::vector<NextAction> nextActions;
    int exitStatus;
};

class ExitCode : public std::exception {
public:
    explicit ExitCode(int status) : status(status) {}
    const char* what() const noexcept override { return "exit"; }
    int status;
};

class ValidationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Error [code]: message", then "\n  Hint: suggestion" when there is one, then "\n".
std::string failureText(const CLIFailure& failure);
// The failure envelope of a command-line failure (recoverable, the failure's next actions).
AgentErrorEnvelope failureEnvelope(const CLIFailure& failure, std::string_view command);

// Prints the failure in the command's output form. With --json an envelope that cannot
// be encoded prints nothing.
void reportFailure(const CLIFailure& failure, std::string_view command, bool json, CommandContext& context);
// Prints one success envelope line on standard output; nothing when it cannot be encoded.
void printEnvelope(const AgentEnvelope& envelope, CommandContext& context);

// Runs a command's work; a CLIFailure it throws is reported in the command's output form
// and ends the command with the failure's exit status.
void runReporting(CommandContext& context, std::string_view command, bool json, const std::function<void()>& body);

}  // namespace corvane::cli
