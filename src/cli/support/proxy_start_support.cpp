/*
 * Parses and checks the API key a proxy start receives, either as a --key value or as one bounded
 * line from standard input, and picks the hint shown when the listener fails. Every refusal is a
 * CLIFailure. readInlineKey reports all of its refusals under E042. checkedKey and readKeyLine
 * instead pass on the code and texts of APIKeyValidator. readBoundedLine is the shared reader
 * behind both stdin paths.
 */
#include "cli/support/proxy_start_support.hpp"

#include <istream>

#include "cli/support/command_failure.hpp"
#include "core/engine/proxy_engine_error.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/secrets/api_key_validator.hpp"

namespace corvane::cli::CLIProxyRuntime {
namespace {

// The hint always points to the two ways of giving a key, whatever went wrong.
[[noreturn]] void failInput(const std::string& description) {
    throw CLIFailure("E042", "Failed to read API key input: " + description,
                     "Use --key <value> or provide a single key line with --key-stdin.");
}

[[noreturn]] void failRule(const APIKeyValidationResult& result) {
    throw CLIFailure(result.code, result.message, result.hint);
}

struct KeyLine {
    std::optional<std::string> text;  // none at end of input
    bool tooLong = false;             // past maxKeyLineBytes; the rest is left unread
};

// Reads one character at a time so that an overlong line is refused before it is fully buffered.
// With the 65536-byte limit, a line of exactly 65536 bytes followed by "\n" is accepted. A 65537th
// byte that is not a line feed returns tooLong and leaves the rest of the stream unread.
KeyLine readBoundedLine(std::istream& in) {
    std::string line;
    char c = 0;
    bool readAny = false;
    while (in.get(c)) {
        readAny = true;
        if (c == '\n') return {std::move(line)};
        if (line.size() >= maxKeyLineBytes) return {std::nullopt, true};
        line += c;
    }
    // No characters read at all means end of input, which is distinct from an empty line: "\n"
    // yields an empty string. A last line without a line end is still returned.
    if (!readAny) return {};
    return {std::move(line)};
}

}  // namespace

std::optional<std::string> readKeyLine(std::istream& in) {
    auto line = readBoundedLine(in);
    if (line.tooLong)
        throw CLIFailure(APIKeyValidator::failureCode, APIKeyValidator::tooLongMessage, APIKeyValidator::tooLongHint);
    return std::move(line.text);
}

// Unlike readInlineKey, this does not reject an empty key after trimming; a blank key passes
// through as an empty string.
std::optional<std::string> checkedKey(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    auto checked = APIKeyValidator::checked(*key);
    if (!checked.result.succeeded) failRule(checked.result);
    return std::move(checked.key);
}

std::optional<std::string> readInlineKey(const std::optional<std::string>& key, bool keyStdin, std::istream& in) {
    // The commands that start a proxy report every inline key failure under E042, the rule's own
    // sentence as its description.
    std::optional<std::string> given = key;
    // --key takes precedence, and standard input is read only when no --key was given and keyStdin
    // is set.
    if (!given && keyStdin) {
        auto line = readBoundedLine(in);
        if (line.tooLong) failInput(APIKeyValidator::tooLongMessage);
        if (!line.text) failInput("No API key input provided on stdin.");
        given = std::move(line.text);
    }
    if (!given) return std::nullopt;
    auto checked = APIKeyValidator::checked(*given);
    if (!checked.result.succeeded) failInput(checked.result.message);
    if (checked.key.empty()) failInput("API key is empty or whitespace-only.");
    return std::move(checked.key);
}

// The checks run in priority order: thread exhaustion first, then a port 0 request, then
// permission wording in the error text, and otherwise a possible port collision.
std::string bindFailureSuggestion(std::uint16_t port, const std::exception& error) {
    if (const auto* engine = dynamic_cast<const ProxyEngineError*>(&error);
        engine && engine->kind() == ProxyEngineError::Kind::noThread) {
        return "Linux refused the proxy a thread: this user has reached its limit of processes (ulimit -u). End "
               "other processes of this user or raise the limit, then retry.";
    }
    if (port == 0) {
        return "Corvane asked Linux for any free port, so this is not a fixed-port collision. Check local listener "
               "permissions or sandbox restrictions, then retry outside the restricted host.";
    }
    const std::string description = errorText(error);
    // Lowercasing makes the permission phrases match whatever case the error text uses.
    const std::string lowered = text::lowercasedAscii(description + " " + description);
    if (lowered.find("operation not permitted") != std::string::npos ||
        lowered.find("permission") != std::string::npos || lowered.find("not permitted") != std::string::npos) {
        return "Linux refused the local listener. Check local network permissions or sandbox restrictions for this "
               "host, then retry.";
    }
    return "Check if port " + std::to_string(port) +
           " is already in use. If the port is free, inspect the error detail above for local network or sandbox "
           "restrictions.";
}

}  // namespace corvane::cli::CLIProxyRuntime
