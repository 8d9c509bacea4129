#include "cli/support/proxy_start_support.hpp"

#include <istream>

#include "core/engine/proxy_engine_error.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/secrets/api_key_validator.hpp"

namespace corvane::cli::CLIProxyRuntime {
namespace {

const char* descriptionOf(InlineKeyError::Kind kind) {
    switch (kind) {
        case InlineKeyError::Kind::missingInput: return "No API key input provided on stdin.";
        case InlineKeyError::Kind::emptyInput: return "API key is empty or whitespace-only.";
        case InlineKeyError::Kind::controlCharacters: return "API key contains control characters.";
        case InlineKeyError::Kind::tooLong: return "API key input is too long.";
    }
    return "API key input is invalid.";
}

// Reads up to the line end, at most maxKeyLineBytes; none at end of input.
std::optional<std::string> readLine(std::istream& in) {
    std::string line;
    char c = 0;
    bool readAny = false;
    while (in.get(c)) {
        readAny = true;
        if (c == '\n') return line;
        if (line.size() >= maxKeyLineBytes) throw InlineKeyError(InlineKeyError::Kind::tooLong);
        line += c;
    }
    if (!readAny) return std::nullopt;
    return line;
}

}  // namespace

InlineKeyError::InlineKeyError(Kind kind) : std::runtime_error(descriptionOf(kind)), kind_(kind) {}

std::optional<std::string> readInlineKey(const std::optional<std::string>& key, bool keyStdin, std::istream& in) {
    std::string value;
    if (key) {
        value = text::trimmed(*key);
    } else if (keyStdin) {
        auto line = readLine(in);
        if (!line) throw InlineKeyError(InlineKeyError::Kind::missingInput);
        value = text::trimmed(*line);
    } else {
        return std::nullopt;
    }
    if (value.empty()) throw InlineKeyError(InlineKeyError::Kind::emptyInput);
    if (!APIKeyValidator::isWithinLength(value)) throw InlineKeyError(InlineKeyError::Kind::tooLong);
    // A key goes into a header line: a control character there would split or corrupt it.
    if (text::containsControlCharacters(value)) throw InlineKeyError(InlineKeyError::Kind::controlCharacters);
    return value;
}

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
