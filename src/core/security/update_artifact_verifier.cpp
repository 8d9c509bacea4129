/*
 * Checks downloaded bytes in a fixed order: the manifest digest must be 64 hex digits, the SHA-256
 * of the data must equal it, the Base64 signature must decode to 64 bytes, and the Base64 key must
 * decode to 32 bytes and load as an Ed25519 key. OpenSSL must then accept the signature over the
 * raw data. Each failed step throws the VerificationError built by the matching factory here, so
 * later checks never run. OpenSSL objects live in unique_ptrs with deleters, so every throw frees
 * them.
 */
#include "core/security/update_artifact_verifier.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "core/format/base64.hpp"
#include "core/format/digest.hpp"

namespace corvane::UpdateArtifactVerifier {
namespace {

// 64 hex characters are the 32 bytes of a SHA-256 digest; Ed25519 signatures are 64 bytes and raw
// public keys 32.
constexpr std::size_t digestHexLength = 64;
constexpr std::size_t signatureBytes = 64;
constexpr std::size_t publicKeyBytes = 32;

// Only lowercase letters count; verify lowercases the manifest value first, so an uppercase digest
// still passes the form check.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Both digests go into the message, which is also part of what operator== compares.
VerificationError VerificationError::checksumMismatch(const std::string& expected, const std::string& actual) {
    return {Kind::checksumMismatch, "CLI checksum mismatch (expected " + expected + ", got " + actual + ")."};
}
VerificationError VerificationError::invalidExpectedSHA256() {
    return {Kind::invalidExpectedSHA256, "The manifest contains an invalid CLI SHA-256 value."};
}
VerificationError VerificationError::invalidSignatureEncoding() {
    return {Kind::invalidSignatureEncoding, "The manifest contains an invalid CLI Ed25519 signature."};
}
VerificationError VerificationError::invalidPublicKey() {
    return {Kind::invalidPublicKey, "The embedded CLI update public key is invalid."};
}
VerificationError VerificationError::invalidSignature() {
    return {Kind::invalidSignature, "The CLI update signature is not valid for the downloaded artifact."};
}

void verify(std::string_view data, std::string_view expectedSHA256, std::string_view signatureBase64,
            std::string_view publicKeyBase64) {
    const std::string expected = lowercased(expectedSHA256);
    if (expected.size() != digestHexLength) throw VerificationError::invalidExpectedSHA256();
    for (char c : expected) {
        if (!isHexDigit(c)) throw VerificationError::invalidExpectedSHA256();
    }

    const std::string actual = sha256Hex(data);
    // A wrong digest is reported before the signature or key is even decoded.
    if (actual != expected) throw VerificationError::checksumMismatch(expected, actual);

    const auto signature = base64::decode(signatureBase64);
    // A Base64 decoding failure and a wrong length, such as a valid Base64 text of 63 bytes, both
    // count as a bad encoding.
    if (!signature || signature->size() != signatureBytes) throw VerificationError::invalidSignatureEncoding();

    const auto rawKey = base64::decode(publicKeyBase64);
    // The key is checked only after the digest and signature form. With the empty default key, a
    // wrong digest still reports a checksum mismatch.
    if (!rawKey || rawKey->size() != publicKeyBytes) throw VerificationError::invalidPublicKey();
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey->data()), rawKey->size()));
    if (!key) {
        ERR_clear_error();  // a refusal leaves its reason queued for the next TLS user
        throw VerificationError::invalidPublicKey();
    }

    // Pure Ed25519: no digest, one shot over the raw artifact bytes.
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 takes no message digest, so the digest type is null and EVP_DigestVerify below reads
    // the whole message in one call. A failed context allocation is reported as an invalid
    // signature.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        throw VerificationError::invalidSignature();
    }
    const int verdict =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // Only 1 means valid; 0 for a mismatch and negative values for errors both end here, after the
    // error queue is cleared.
    if (verdict != 1) {
        ERR_clear_error();
        throw VerificationError::invalidSignature();
    }
}

}  // namespace corvane::UpdateArtifactVerifier
