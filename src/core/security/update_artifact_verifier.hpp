#pragma once
// Decides whether downloaded bytes are exactly the artifact the maker published and
// signed: the SHA-256 digest from the manifest, then a pure Ed25519 signature over the
// same raw bytes. Pure functions, no state.
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::UpdateArtifactVerifier {

// The maker's update-signing key: Base64 of the raw 32-byte Ed25519 public key, the build
// setting CORVANE_UPDATE_PUBLIC_KEY (empty by default, so every install is refused).
// Defined by each program's build.
extern const char* const corvanePublicKeyBase64;

class VerificationError : public std::runtime_error {
public:
    enum class Kind { checksumMismatch, invalidExpectedSHA256, invalidSignatureEncoding, invalidPublicKey, invalidSignature };

    static VerificationError checksumMismatch(const std::string& expected, const std::string& actual);
    static VerificationError invalidExpectedSHA256();
    static VerificationError invalidSignatureEncoding();
    static VerificationError invalidPublicKey();
    static VerificationError invalidSignature();

    Kind kind;
    bool operator==(const VerificationError& other) const {
        return kind == other.kind && std::string_view(what()) == other.what();
    }

private:
    VerificationError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
};

// Throws VerificationError; the first failing check decides (digest form, digest,
// signature form, key, signature).
void verify(std::string_view data, std::string_view expectedSHA256, std::string_view signatureBase64,
            std::string_view publicKeyBase64);

}  // namespace corvane::UpdateArtifactVerifier
