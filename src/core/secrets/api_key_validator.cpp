/*
 * Trims a provider key and refuses it when it is longer than maxKeyBytes or holds a control
 * character. validate then adds the Z.ai minimum, counted in characters rather than bytes.
 */
#include "core/secrets/api_key_validator.hpp"

#include "core/format/text.hpp"

namespace corvane::APIKeyValidator {

CheckedKey checked(std::string_view key) {
    // The result starts as success and is replaced by at most one failure.
    CheckedKey checkedKey{text::trimmed(key), APIKeyValidationResult::success()};
    if (checkedKey.key.size() > maxKeyBytes) {
        // Length is checked first, so a key that is both too long and holds a control character
        // reports only the length.
        checkedKey.result = APIKeyValidationResult::failure(failureCode, tooLongMessage, tooLongHint);
    } else if (!isHeaderSafe(checkedKey.key)) {
        checkedKey.result = APIKeyValidationResult::failure(failureCode, controlCharactersMessage, controlCharactersHint);
    }
    return checkedKey;
}

APIKeyValidationResult validate(std::string_view key, UpstreamProvider provider) {
    const auto checkedKey = checked(key);
    if (!checkedKey.result.succeeded) return checkedKey.result;
    // The check counts characters, not bytes, so a key of 20 multi-byte characters passes even
    // though its byte size is larger.
    if (provider == UpstreamProvider::zAI && text::characterCount(checkedKey.key) < minimumZaiKeyCharacters)
        return APIKeyValidationResult::failure(failureCode, zaiTooShortMessage, zaiTooShortHint);
    return APIKeyValidationResult::success();
}

bool isHeaderSafe(std::string_view key) { return !text::containsControlCharacters(key); }

}  // namespace corvane::APIKeyValidator
