// The update verifier: RFC 8032's vectors, then the order of its checks and their texts.
#include "update_fixture.hpp"

#include "harness/core/update/update_artifact_verifier.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wayloft;
using wayloft::testing::base64;
using wayloft::testing::bytesFromHex;
using Kind = WayloftUpdateVerificationError::Kind;

// Returns the verifier's message, or "(verified)" when verify returns normally. Only
// WayloftUpdateVerificationError is caught, so other exceptions fail the test.
std::string failure(std::string_view data, std::int64_t length, std::string_view sha, std::string_view signature,
                    std::string_view key) {
    try {
        WayloftUpdateArtifactVerifier::verify(data, length, sha, signature, key);
    } catch (const WayloftUpdateVerificationError& error) {
        return error.what();
    }
    return "(verified)";
}

TEST(UpdateArtifactVerifierTest, Rfc8032Vectors) {
    struct Vector {
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
         "24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
         "eeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
         "8dc027beceea1ec40a"},
    };
    for (const auto& vector : vectors) {
        // The first vector's message is empty, which checks a zero-length artifact with length 0.
        const std::string message = bytesFromHex(vector.message);
        // Keys and signatures are given in hex but handed to the verifier as standard base64, the
        // form the feed uses.
        const std::string key = base64(bytesFromHex(vector.publicKey));
        const std::string signature = base64(bytesFromHex(vector.signature));
        // The digest is computed from the message itself, so the length and digest checks pass and
        // only the signature decides.
        const std::string sha = WayloftUpdateArtifactVerifier::sha256Hex(message);
        EXPECT_EQ(failure(message, static_cast<std::int64_t>(message.size()), sha, signature, key), "(verified)")
            << vector.message;
        // One flipped bit anywhere in the signature is refused.
        std::string damaged = bytesFromHex(vector.signature);
        // Flipping one bit keeps the signature 64 bytes and valid base64, so the result must be
        // the final mismatch rather than a format error.
        damaged[10] = static_cast<char>(damaged[10] ^ 1);
        EXPECT_EQ(failure(message, static_cast<std::int64_t>(message.size()), sha, base64(damaged), key),
                  "The Wayloft update signature is not valid for the downloaded artifact.");
    }
    // The fixture's test public key is the third vector's key.
    EXPECT_EQ(wayloft::testing::kTestUpdatePublicKey,
              base64(bytesFromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")));
}

TEST(UpdateArtifactVerifierTest, ChecksRunInOrder) {
    const std::string data(1000, 'w');
    const std::string sha = WayloftUpdateArtifactVerifier::sha256Hex(data);
    const std::string signature = wayloft::testing::testSignature(data);
    const std::string key(wayloft::testing::kTestUpdatePublicKey);
    // An all-upper-case digest must still verify, so the digest comparison ignores case.
    const std::string upper = [&] {
        std::string text = sha;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    const std::string otherSha = WayloftUpdateArtifactVerifier::sha256Hex("other");
    // Sixty-four arbitrary bytes pass the signature format check, so the cases that use it reach
    // the key check.
    const std::string signatureOf64 = base64(std::string(64, 'x'));
    const std::string bad = "The Wayloft update feed contains an invalid SHA-256 value.";
    const std::string badSignature = "The Wayloft update feed contains an invalid Ed25519 signature.";
    const std::string badKey = "The embedded Wayloft update public key is invalid.";
    const std::string invalid = "The Wayloft update signature is not valid for the downloaded artifact.";

    struct Case {
        const char* what;
        std::string data;
        std::int64_t length;
        std::string sha, signature, key, expected;
    };
    // Where a case breaks several inputs, its message shows which check runs first. The order is
    // length, digest format, digest value, signature format, key, and then the signature itself.
    // The "!" signature and empty key in early cases would fail later checks but are never
    // reached.
    const Case cases[] = {
        {"valid", data, 1000, sha, signature, key, "(verified)"},
        {"upper-case digest", data, 1000, upper, signature, key, "(verified)"},
        // The length is reported first, whatever else is wrong.
        {"one byte short", data.substr(1), 1000, "zz", "!", "", "Wayloft update length mismatch (expected 1000, got 999)."},
        {"one byte long", data + "w", 1000, sha, signature, key, "Wayloft update length mismatch (expected 1000, got 1001)."},
        {"63 digits", data, 1000, sha.substr(1), "!", "", bad},
        {"65 digits", data, 1000, sha + "0", signature, key, bad},
        {"not hexadecimal", data, 1000, sha.substr(1) + "g", signature, key, bad},
        {"other digest, shown lower-cased", data, 1000, [&] {
             // The feed's digest is given upper-cased, yet the expected message shows it
             // lower-cased.
             std::string text = otherSha;
             for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return text;
         }(), "!", "", "Wayloft update checksum mismatch (expected " + otherSha + ", got " + sha + ")."},
        {"line break in signature", data, 1000, sha, signature.substr(0, 40) + "\n" + signature.substr(40), key,
         badSignature},
        {"signature of 63 bytes", data, 1000, sha, base64(std::string(63, 'x')), key, badSignature},
        {"signature of 65 bytes", data, 1000, sha, base64(std::string(65, 'x')), key, badSignature},
        {"signature without padding", data, 1000, sha, signature.substr(0, signature.size() - 2), key, badSignature},
        // A damaged key is noticed only after the digest matched.
        {"key of 31 bytes", data, 1000, sha, signatureOf64, base64(std::string(31, 'k')), badKey},
        {"key of 33 bytes", data, 1000, sha, signatureOf64, base64(std::string(33, 'k')), badKey},
        {"empty key", data, 1000, sha, signatureOf64, "", badKey},
        {"key with a blank", data, 1000, sha, signature, " " + key.substr(1), badKey},
        {"another key's signature", data, 1000, sha, wayloft::testing::testSignature(data, wayloft::testing::kOtherUpdateSeedHex), key, invalid},
        {"signature over other bytes", data, 1000, sha, wayloft::testing::testSignature("other"), key, invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.data, c.length, c.sha, c.signature, c.key), c.expected) << c.what;
}

// Only canonical padded standard base64 is accepted. Missing or extra padding, blanks, a trailing
// newline, non-zero unused bits ("aGl=" against "aGk="), padding mid-text, URL-safe characters and
// padding alone are all refused. Empty text decodes to empty.
TEST(UpdateArtifactVerifierTest, StrictBase64) {
    std::string bytes;
    EXPECT_TRUE(decodeStrictBase64("aGk=", bytes));
    EXPECT_EQ(bytes, "hi");
    EXPECT_TRUE(decodeStrictBase64("", bytes));
    for (const char* text : {"aGk", "aGk==", "aG k=", "aGl=", "a=Gk", "aGk=\n", "aG-_", "===="})
        EXPECT_FALSE(decodeStrictBase64(text, bytes)) << text;
}

TEST(UpdateArtifactVerifierTest, ErrorsCompareByCaseAndPayload) {
    using Error = WayloftUpdateVerificationError;
    // Equality covers the kind and the payload, so the same kind with different lengths is
    // unequal.
    EXPECT_EQ(Error::lengthMismatch(2, 1), Error::lengthMismatch(2, 1));
    EXPECT_FALSE(Error::lengthMismatch(2, 1) == Error::lengthMismatch(2, 3));
    EXPECT_EQ(Error::checksumMismatch("a", "b").kind(), Kind::checksumMismatch);
    EXPECT_FALSE(Error::invalidPublicKey() == Error::invalidSignature());
}

}  // namespace
