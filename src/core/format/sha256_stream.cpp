/*
 * Computes SHA-256 incrementally through OpenSSL's EVP digest interface. The constructor
 * initialises one context, update() feeds it pieces, and hexDigest() finalises a copy.
 */
#include "core/format/sha256_stream.hpp"

#include <openssl/evp.h>
#include <stdexcept>

namespace corvane {

struct Sha256Stream::Context {
    EVP_MD_CTX* md = nullptr;
    // Runs when the stream is destroyed, and also when the constructor throws after context_ was
    // built.
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available.");
    }
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed.");
    }
}

std::string Sha256Stream::hexDigest() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = copy && EVP_MD_CTX_copy_ex(copy, context_->md) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &length) == 1;
    // The copy is released before any throw, so a failed finalisation does not leak it.
    EVP_MD_CTX_free(copy);
    if (!ok) throw std::runtime_error("SHA-256 digest failed.");
    // Each digest byte becomes two lower-case digits, high nibble first: 0x3F gives "3f", so the
    // 32 SHA-256 bytes yield 64 characters.
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace corvane
