// Checking a downloaded update: SHA-256 and Ed25519 over a 100 MB artifact held in memory.
#include "core/format/base64.hpp"
#include "core/format/digest.hpp"
#include "core/security/update_artifact_verifier.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace corvane;

// The artifact bytes, the hex SHA-256 of those bytes, and the Base64 Ed25519 signature and public
// key that sign them.
struct SignedArtifact {
    std::string bytes;
    std::string digest;
    std::string signature;
    std::string publicKey;
};

const SignedArtifact& artifact() {
    // A function-local static is built once, on first use. The 100 MB of random bytes, the hashing
    // and the signing happen outside any timed loop.
    static const SignedArtifact made = [] {
        SignedArtifact result;
        result.bytes = secureRandomBytes(100 * 1000 * 1000);
        result.digest = sha256Hex(result.bytes);
        // A fixed 32-byte seed, the length of an Ed25519 private key, so the key is the same on
        // every run.
        const std::string seed(32, '\x2a');
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
            &EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // An Ed25519 signature is 64 bytes. It is signed in one pass with no separate digest, as
        // Ed25519 requires.
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(result.bytes.data()), result.bytes.size()) != 1) {
            // If the key cannot be made or the signing fails, the run stops at once rather than
            // timing an artifact that has no signature.
            std::abort();
        }
        std::string publicKey(32, '\0');
        length = publicKey.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length);
        result.signature = base64::encode(signature);
        result.publicKey = base64::encode(publicKey);
        return result;
    }();
    return made;
}

void BM_VerifyUpdateArtifact100MB(benchmark::State& state) {
    const auto& signedArtifact = artifact();
    for (auto _ : state) {
        // Each iteration hashes and checks the signature over the full 100 MB.
        UpdateArtifactVerifier::verify(signedArtifact.bytes, signedArtifact.digest, signedArtifact.signature,
                                       signedArtifact.publicKey);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * signedArtifact.bytes.size()));
}
// Wall-clock time is reported, with CPU time counted across every thread of the process.
BENCHMARK(BM_VerifyUpdateArtifact100MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
