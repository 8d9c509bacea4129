/*
 * Verifies update artifacts and decodes the strict Base64 that their signatures and keys use.
 * verify() runs its checks cheapest first and, at the first failure, throws a
 * WayloftUpdateVerificationError built by the matching factory. The OpenSSL key and context are
 * held by unique_ptr with custom deleters, so every throw frees them. OpenSSL's error queue is
 * cleared on each refusal.
 */
#include "harness/core/update/update_artifact_verifier.hpp"

#include "harness/core/file_digest.hpp"
#include "harness/core/update/update_manager.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace wayloft {
namespace {

// These are the sizes of SHA-256 in hex (32 bytes at two digits each), an Ed25519 signature and a
// raw Ed25519 public key.
constexpr std::size_t kDigestHexLength = 64;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' maps to -1 as well, so an '=' anywhere before the trailing padding makes the decode
    // fail.
    return -1;
}

// Accepts lower case only, because verify folds the expected digest to lower case before checking
// it.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool decodeStrictBase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // For "TQ==" the two symbols 19 and 16 build buffer 0x4D0 with 12 bits: one byte 0x4D is
    // emitted, and the four leftover bits, 0x4D0 & 0xF, are zero.
    const std::size_t symbols = text.size() - padding;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const int value = base64Value(text[i]);
        if (value < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // Each time eight bits are ready, the top byte is emitted; bits shifted past the top of
        // the 32-bit buffer have already been emitted and are never read again.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // What is left over must be the zero bits of the last symbol.
    return (buffer & ((1u << bits) - 1)) == 0;
}

WayloftUpdateVerificationError WayloftUpdateVerificationError::checksumMismatch(const std::string& expected,
                                                                                const std::string& actual) {
    return {Kind::checksumMismatch, "Wayloft update checksum mismatch (expected " + expected + ", got " + actual + ")."};
}
WayloftUpdateVerificationError WayloftUpdateVerificationError::lengthMismatch(std::int64_t expected,
                                                                              std::int64_t actual) {
    return {Kind::lengthMismatch, "Wayloft update length mismatch (expected " + std::to_string(expected) + ", got " +
                                      std::to_string(actual) + ")."};
}
WayloftUpdateVerificationError WayloftUpdateVerificationError::invalidExpectedSHA256() {
    return {Kind::invalidExpectedSHA256, "The Wayloft update feed contains an invalid SHA-256 value."};
}
WayloftUpdateVerificationError WayloftUpdateVerificationError::invalidSignatureEncoding() {
    return {Kind::invalidSignatureEncoding, "The Wayloft update feed contains an invalid Ed25519 signature."};
}
WayloftUpdateVerificationError WayloftUpdateVerificationError::invalidPublicKey() {
    return {Kind::invalidPublicKey, "The embedded Wayloft update public key is invalid."};
}
WayloftUpdateVerificationError WayloftUpdateVerificationError::invalidSignature() {
    return {Kind::invalidSignature, "The Wayloft update signature is not valid for the downloaded artifact."};
}

std::string WayloftUpdateArtifactVerifier::marrowbitPublicKeyBase64() {
    return WayloftUpdateBuildSettings::compiled().publicKeyBase64;
}

// Qualified so that the call reaches the namespace-level function rather than this member.
std::string WayloftUpdateArtifactVerifier::sha256Hex(std::string_view bytes) { return wayloft::sha256Hex(bytes); }

void WayloftUpdateArtifactVerifier::verify(std::string_view data, std::int64_t expectedLength,
                                           std::string_view expectedSHA256, std::string_view signatureBase64,
                                           std::string_view publicKeyBase64) {
    using Error = WayloftUpdateVerificationError;
    const auto actualLength = static_cast<std::int64_t>(data.size());
    if (actualLength != expectedLength) throw Error::lengthMismatch(expectedLength, actualLength);

    // The expected digest is lowered first, so upper-case hex is accepted, and a mismatch message
    // shows it in lower case.
    std::string expected(expectedSHA256);
    for (char& c : expected)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (expected.size() != kDigestHexLength) throw Error::invalidExpectedSHA256();
    for (char c : expected)
        if (!isHexDigit(c)) throw Error::invalidExpectedSHA256();

    const std::string actual = sha256Hex(data);
    // The digest is checked before any signature work, so a corrupted download reports a checksum
    // mismatch even when its signature is also bad.
    if (actual != expected) throw Error::checksumMismatch(expected, actual);

    std::string signature;
    if (!decodeStrictBase64(signatureBase64, signature) || signature.size() != kSignatureBytes)
        throw Error::invalidSignatureEncoding();

    std::string rawKey;
    if (!decodeStrictBase64(publicKeyBase64, rawKey) || rawKey.size() != kPublicKeyBytes)
        throw Error::invalidPublicKey();
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey.data()), rawKey.size()));
    if (!key) {
        ERR_clear_error();  // a refusal leaves its reason queued for the next OpenSSL user
        throw Error::invalidPublicKey();
    }

    // Pure Ed25519: no digest, one shot over the raw archive bytes.
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // A failed context allocation, a refused init and a non-matching signature all end as
    // invalidSignature. OpenSSL's Ed25519 takes only this one-shot EVP_DigestVerify, not the
    // update and final calls.
    const bool valid =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (!valid) {
        ERR_clear_error();
        throw Error::invalidSignature();
    }
}

}  // namespace wayloft
