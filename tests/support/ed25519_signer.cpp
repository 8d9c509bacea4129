/*
 * Wraps OpenSSL's one-shot Ed25519 signing: a hex seed becomes raw bytes, the bytes become a
 * private key, the whole message is signed, and the signature is Base64-encoded.
 * testUpdateSignatureBase64 chains these three steps.
 */
#include "support/ed25519_signer.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>


namespace corvane::testing {

std::string bytesFromHex(std::string_view hex) {
    std::string bytes;
    // Reads two hex digits at a time; a trailing odd digit is ignored, and a pair not starting
    // with a hex digit makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

std::string ed25519Sign(std::string_view seed, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no digest: the null digest argument is required, and EVP_DigestSign signs the
    // message in one pass.
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw std::runtime_error("Ed25519 signing could not start");
    }
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != 64) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::string base64Encoded(std::string_view bytes) {
    // Four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes; 32
    // bytes need 44 characters and 45 bytes of room.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Cutting to the returned length drops that NUL.
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string testUpdateSignatureBase64(std::string_view message, std::string_view seedHex) {
    return base64Encoded(ed25519Sign(bytesFromHex(seedHex), message));
}

}  // namespace corvane::testing
