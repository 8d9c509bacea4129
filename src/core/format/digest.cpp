/*
 * Wraps OpenSSL for SHA-256 digests, lower-case hex text, secure random bytes and comparing
 * secrets in time that does not depend on their content. sha256Hex feeds sha256's raw digest into
 * hexLower. Each OpenSSL failure becomes a std::runtime_error instead of a return code.
 */
#include "core/format/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace corvane {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // Throws unless OpenSSL reports success and wrote exactly 32 bytes.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256 could not be computed.");
    return digest;
}

std::string sha256Hex(std::string_view bytes) {
    const auto digest = sha256(bytes);
    return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // High nibble first: byte 0xA5 gives "a" then "5".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string secureRandomBytes(std::size_t count) {
    std::string out(count, '\0');
    // RAND_bytes takes an int; fill large requests in chunks.
    std::size_t done = 0;
    while (done < count) {
        // Chunks of at most 1 MiB stay far below INT_MAX, so the cast to int cannot overflow.
        const std::size_t chunk = std::min<std::size_t>(count - done, 1u << 20);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1)
            throw std::runtime_error("The system's secure random source failed.");
        done += chunk;
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // A length mismatch returns false; only a's length then sets the time taken.
    if (a.size() != b.size()) {
        // Still walk the input so the time taken does not depend on where the texts differ.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
