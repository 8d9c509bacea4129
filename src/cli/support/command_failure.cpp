/*
 * Turns a CLIFailure into text or a JSON envelope for the command's context, masking the message
 * and suggestion with SensitiveTextSanitizer. runReporting wraps a command body, reports any
 * CLIFailure it throws, then rethrows it as ExitCode so the entry point only sets the status.
 */
#include "cli/support/command_failure.hpp"

#include <ostream>

#include "core/format/json.hpp"
#include "core/security/sensitive_text_sanitizer.hpp"

namespace corvane::cli {

namespace {

// A failure may repeat what it was given: a URL with its password, a header, a key.
std::string shown(const std::string& text) { return SensitiveTextSanitizer::mask(text); }

// Keeps an absent suggestion absent rather than masking an empty string.
std::optional<std::string> shown(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return shown(*text);
}

}  // namespace

std::string failureText(const CLIFailure& failure) {
    // Only the message and suggestion are masked; the code is printed as is.
    std::string text = "Error [" + failure.code + "]: " + shown(failure.message);
    if (failure.suggestion) text += "\n  Hint: " + shown(*failure.suggestion);
    text += "\n";
    return text;
}

AgentErrorEnvelope failureEnvelope(const CLIFailure& failure, std::string_view command) {
    return AgentErrorEnvelope::forCommand(std::string(command),
                                          AgentError{failure.code, shown(failure.message), shown(failure.suggestion), true},
                                          failure.nextActions);
}

void reportFailure(const CLIFailure& failure, std::string_view command, bool json, CommandContext& context) {
    if (!json) {
        context.err << failureText(failure) << std::flush;
        return;
    }
    // The line is flushed at once so the envelope reaches a reader even if the process then exits
    // abruptly.
    try {
        context.out << AgentJSON::encode(failureEnvelope(failure, command)) + "\n" << std::flush;
    } catch (const json::WriteError&) {
        // Nothing to print: the exit status still tells the caller it failed.
    }
}

void printEnvelope(const AgentEnvelope& envelope, CommandContext& context) {
    try {
        context.out << AgentJSON::encode(envelope) + "\n" << std::flush;
    } catch (const json::WriteError&) {
    }
}

void runReporting(CommandContext& context, std::string_view command, bool json, const std::function<void()>& body) {
    try {
        body();
    } catch (const CLIFailure& failure) {
        reportFailure(failure, command, json, context);
        // Rethrowing as ExitCode stops the entry point from printing the failure a second time;
        // other exception types pass through untouched.
        throw ExitCode(failure.exitStatus);
    }
}

}  // namespace corvane::cli
