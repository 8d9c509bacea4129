#pragma once
// The check a provider key passes before it is stored: keys that are plainly incomplete,
// or that could not travel in an HTTP header, are refused at once.
#include <string>
#include <string_view>

#include "core/config/upstream_provider.hpp"

namespace corvane {

struct APIKeyValidationResult {
    bool succeeded = true;
    std::string code;     // set on failure
    std::string message;  // set on failure
    std::string hint;     // what the user should do, set on failure

    static APIKeyValidationResult success() { return {}; }
    static APIKeyValidationResult failure(std::string code, std::string message, std::string hint) {
        return {false, std::move(code), std::move(message), std::move(hint)};
    }
    bool operator==(const APIKeyValidationResult&) const = default;
};

namespace APIKeyValidator {

inline constexpr const char* failureCode = "E046";
// No API key comes near this many bytes (after trimming); a longer one is refused, not cut, on
// every road a key comes in by (see checked()).
inline constexpr std::size_t maxKeyBytes = 16 * 1024;
inline constexpr const char* tooLongMessage = "API key is too long.";
inline constexpr const char* tooLongHint = "Re-enter the API key on one line.";
inline constexpr std::size_t minimumZaiKeyCharacters = 20;
inline constexpr const char* zaiTooShortMessage = "Z.ai API keys must be at least 20 characters long.";
inline constexpr const char* zaiTooShortHint = "Re-enter the full Z.ai API key.";
inline constexpr const char* controlCharactersMessage = "API key contains control characters.";
inline constexpr const char* controlCharactersHint = "Re-enter the API key on one line without control characters.";

// A key as every road takes it in (an option, a line of standard input, a tool argument).
struct CheckedKey {
    std::string key;                // trimmed
    APIKeyValidationResult result;  // failed when the trimmed key is too long or holds a control character
};

// Trims the key, then holds it to the rules of every provider. Whether a blank key may go on
// is the road's to say. Pure; never throws.
CheckedKey checked(std::string_view key);

// checked(), then the provider's own rule. Pure; never throws.
APIKeyValidationResult validate(std::string_view key, UpstreamProvider provider);

// Whether the key can be sent as a header value: no carriage return, line feed or other control character.
bool isHeaderSafe(std::string_view key);

}  // namespace APIKeyValidator

}  // namespace corvane
