#pragma once
// Pieces every proxy start shares: the inline key and the hint beside a failed listener.
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::cli::CLIProxyRuntime {

// One key line from standard input is never longer than this.
inline constexpr std::size_t maxKeyLineBytes = 64 * 1024;

class InlineKeyError : public std::runtime_error {
public:
    enum class Kind { missingInput, emptyInput, controlCharacters, tooLong };
    explicit InlineKeyError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The trimmed --key value; else with keyStdin one trimmed line of `in`; else none.
// Throws InlineKeyError for no line, a blank key, one with control characters, or one
// longer than the key rule allows (APIKeyValidator::maxKeyBytes).
std::optional<std::string> readInlineKey(const std::optional<std::string>& key, bool keyStdin, std::istream& in);

// The hint shown beside a listener that failed to start on `port` (or found no thread to run on).
std::string bindFailureSuggestion(std::uint16_t port, const std::exception& error);

}  // namespace corvane::cli::CLIProxyRuntime
