#include "core/security/update_artifact_verifier.hpp"

#include <gtest/gtest.h>

#include "core/format/base64.hpp"
#include "core/format/digest.hpp"
#include "support/ed25519_signer.hpp"

namespace corvane {
namespace {

using testing::bytesFromHex;
using UpdateArtifactVerifier::VerificationError;
using Kind = VerificationError::Kind;

struct Vector {
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Vector rfcVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
     "4655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
     "eb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// The failure kind of one verification, or nothing when it passes.
std::optional<Kind> failureOf(std::string_view data, std::string_view digest, std::string_view signature,
                              std::string_view key) {
    try {
        UpdateArtifactVerifier::verify(data, digest, signature, key);
        return std::nullopt;
    } catch (const VerificationError& error) {
        return error.kind;
    }
}

std::string flipped(std::string bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    return bytes;
}

TEST(UpdateArtifactVerifier, RfcVectorsPassAndEveryFlippedBitFails) {
    for (const auto& vector : rfcVectors) {
        const std::string key = bytesFromHex(vector.publicKey);
        const std::string message = bytesFromHex(vector.message);
        const std::string signature = bytesFromHex(vector.signature);
        EXPECT_EQ(failureOf(message, sha256Hex(message), base64::encode(signature), base64::encode(key)),
                  std::nullopt);

        for (std::size_t bit = 0; bit < signature.size() * 8; ++bit) {
            EXPECT_EQ(failureOf(message, sha256Hex(message), base64::encode(flipped(signature, bit)),
                                base64::encode(key)),
                      Kind::invalidSignature)
                << "signature bit " << bit;
        }
        for (std::size_t bit = 0; bit < key.size() * 8; ++bit) {
            const auto failure =
                failureOf(message, sha256Hex(message), base64::encode(signature), base64::encode(flipped(key, bit)));
            EXPECT_TRUE(failure == Kind::invalidSignature || failure == Kind::invalidPublicKey) << "key bit " << bit;
        }
        // The digest is made to match, so only the signature can catch a changed artifact.
        for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
            const std::string changed = flipped(message, bit);
            EXPECT_EQ(failureOf(changed, sha256Hex(changed), base64::encode(signature), base64::encode(key)),
                      Kind::invalidSignature)
                << "message bit " << bit;
        }
    }
}

TEST(UpdateArtifactVerifier, ChecksInOrderWithTheirTexts) {
    const std::string artifact = "corvane executable bytes";
    const std::string digest = sha256Hex(artifact);
    const std::string signature = testing::testUpdateSignatureBase64(artifact);
    const std::string key(testing::testUpdatePublicKeyBase64);
    const std::string otherSeed = bytesFromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    const std::string zeros(64, '0');

    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failureOf(artifact, upper, signature, key), std::nullopt);

    struct Case {
        const char* name;
        std::string digest, signature, key;
        std::string expectedText;
    };
    const Case cases[] = {
        {"63 digits", digest.substr(1), signature, key, "The manifest contains an invalid CLI SHA-256 value."},
        {"65 digits", digest + "0", signature, key, "The manifest contains an invalid CLI SHA-256 value."},
        {"letter g", "g" + digest.substr(1), "%%%", key, "The manifest contains an invalid CLI SHA-256 value."},
        {"empty digest", "", signature, key, "The manifest contains an invalid CLI SHA-256 value."},
        // A mismatch is reported even when the signature text is malformed too; expected shown lower-cased.
        {"wrong digest", "ABCDEF" + zeros.substr(6), "not base64!", key,
         "CLI checksum mismatch (expected abcdef" + zeros.substr(6) + ", got " + digest + ")."},
        {"line break in signature", digest, signature.substr(0, 40) + "\n" + signature.substr(40), key,
         "The manifest contains an invalid CLI Ed25519 signature."},
        {"blank in signature", digest, " " + signature, key, "The manifest contains an invalid CLI Ed25519 signature."},
        {"63-byte signature", digest, base64::encode(std::string(63, 'a')), key,
         "The manifest contains an invalid CLI Ed25519 signature."},
        {"65-byte signature", digest, base64::encode(std::string(65, 'a')), key,
         "The manifest contains an invalid CLI Ed25519 signature."},
        {"empty key", digest, signature, "", "The embedded CLI update public key is invalid."},
        {"31-byte key", digest, signature, base64::encode(std::string(31, 'k')),
         "The embedded CLI update public key is invalid."},
        {"33-byte key", digest, signature, base64::encode(std::string(33, 'k')),
         "The embedded CLI update public key is invalid."},
        {"key with a line break", digest, signature, key.substr(0, 20) + "\n" + key.substr(20),
         "The embedded CLI update public key is invalid."},
        {"signed the digest, not the bytes", digest, testing::testUpdateSignatureBase64(digest), key,
         "The CLI update signature is not valid for the downloaded artifact."},
        {"signed by another key", digest, base64::encode(testing::ed25519Sign(otherSeed, artifact)), key,
         "The CLI update signature is not valid for the downloaded artifact."},
    };
    for (const auto& c : cases) {
        try {
            UpdateArtifactVerifier::verify(artifact, c.digest, c.signature, c.key);
            ADD_FAILURE() << c.name << " passed";
        } catch (const VerificationError& error) {
            EXPECT_EQ(std::string(error.what()), c.expectedText) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane
