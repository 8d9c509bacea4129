#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

// The stores' error. A fileError carries its whole sentence; what() is that sentence.
class SecretsError : public std::runtime_error {
public:
    enum class Kind { fileError, encodingFailed };

    static SecretsError fileError(const std::string& message) { return SecretsError(Kind::fileError, message); }
    static SecretsError encodingFailed() {
        return SecretsError(Kind::encodingFailed, "The secret could not be encoded as UTF-8 text.");
    }
    // "Keychain OSStatus -25293"
    static SecretsError keychainError(std::int32_t status) {
        return fileError("Keychain OSStatus " + std::to_string(status));
    }

    Kind kind() const { return kind_; }

private:
    SecretsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

}  // namespace corvane
