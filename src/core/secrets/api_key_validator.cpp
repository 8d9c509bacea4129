#include "core/secrets/api_key_validator.hpp"

#include "core/format/text.hpp"

namespace corvane::APIKeyValidator {

APIKeyValidationResult validate(std::string_view key, UpstreamProvider provider) {
    const std::string trimmedKey = text::trimmed(key);
    if (!isWithinLength(trimmedKey)) return APIKeyValidationResult::failure(failureCode, tooLongMessage, tooLongHint);
    if (!isHeaderSafe(trimmedKey))
        return APIKeyValidationResult::failure(failureCode, controlCharactersMessage, controlCharactersHint);
    if (provider == UpstreamProvider::zAI && text::characterCount(trimmedKey) < minimumZaiKeyCharacters)
        return APIKeyValidationResult::failure(failureCode, zaiTooShortMessage, zaiTooShortHint);
    return APIKeyValidationResult::success();
}

bool isHeaderSafe(std::string_view key) { return !text::containsControlCharacters(key); }

bool isWithinLength(std::string_view key) { return key.size() <= maxKeyBytes; }

}  // namespace corvane::APIKeyValidator
