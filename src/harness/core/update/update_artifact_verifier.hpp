#pragma once
// Proves that downloaded update bytes are exactly the release the feed announced and that the
// maker signed them: length, digest form, SHA-256, signature form, key, then pure Ed25519 over
// the raw bytes. Pure: reads only its arguments.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wayloft {

class WayloftUpdateVerificationError : public std::runtime_error {
public:
    enum class Kind {
        checksumMismatch,
        lengthMismatch,
        invalidExpectedSHA256,
        invalidSignatureEncoding,
        invalidPublicKey,
        invalidSignature,
    };

    static WayloftUpdateVerificationError checksumMismatch(const std::string& expected, const std::string& actual);
    static WayloftUpdateVerificationError lengthMismatch(std::int64_t expected, std::int64_t actual);
    static WayloftUpdateVerificationError invalidExpectedSHA256();
    static WayloftUpdateVerificationError invalidSignatureEncoding();
    static WayloftUpdateVerificationError invalidPublicKey();
    static WayloftUpdateVerificationError invalidSignature();

    Kind kind() const { return kind_; }
    // The payloads take part through the text, which holds them all.
    bool operator==(const WayloftUpdateVerificationError& other) const {
        return kind_ == other.kind_ && std::string_view(what()) == other.what();
    }

private:
    WayloftUpdateVerificationError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

struct WayloftUpdateArtifactVerifier {
    WayloftUpdateArtifactVerifier() = delete;

    // The update-signing key, shared with corvane: the build setting CORVANE_UPDATE_PUBLIC_KEY
    // (Base64 of the raw 32 bytes). Empty by default, so every install is refused.
    static std::string marrowbitPublicKeyBase64();

    // 64 lower-case hexadecimal digits.
    static std::string sha256Hex(std::string_view bytes);

    // Throws WayloftUpdateVerificationError at the first failing check.
    static void verify(std::string_view data, std::int64_t expectedLength, std::string_view expectedSHA256,
                       std::string_view signatureBase64, std::string_view publicKeyBase64);
};

// Standard Base64, strict: the padded alphabet only, no white space, zero pad bits.
bool decodeStrictBase64(std::string_view text, std::string& bytes);

}  // namespace wayloft
