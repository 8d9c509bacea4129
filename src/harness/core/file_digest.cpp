/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and renders them as lower-case hex.
 * Bytes in memory are hashed in one call, while a file is fed to a digest context piece by piece
 * from files::RegularFile. Both paths throw std::runtime_error when OpenSSL cannot set up or
 * finish the digest.
 */
#include "harness/core/file_digest.hpp"

#include "harness/core/file_reader.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace wayloft {
namespace {

// Each byte becomes two digits, high nibble first: 0xA3 gives "a3", so SHA-256's 32 bytes give 64
// characters.
std::string hexOf(const unsigned char* digest, unsigned int length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    return hexOf(digest, length);
}

std::string sha256OfFile(const std::filesystem::path& path) {
    // SIZE_MAX as the cap accepts a file of any size, since it is streamed rather than held.
    files::RegularFile file(path, SIZE_MAX);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    file.forEachPiece([&](std::string_view piece) { EVP_DigestUpdate(context.get(), piece.data(), piece.size()); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 is unavailable");
    return hexOf(digest, length);
}

}  // namespace wayloft
