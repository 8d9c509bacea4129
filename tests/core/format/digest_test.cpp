/*
 * Checks the hashing and byte helpers: SHA-256 against fixed vectors as raw bytes and lowercase
 * hex, plain hex encoding, random byte generation and constant-time string comparison.
 */
#include "core/format/digest.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

class DigestTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(DigestTest, Sha256KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The raw digest is indexed 0 to 31, and its first and last bytes match the two ends of the
    // hex form.
    const auto raw = sha256("abc");
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

TEST_F(DigestTest, HexLower) {
    EXPECT_EQ(hexLower(std::string("\x00\x0f\xA0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hexLower(""), "");
}

TEST_F(DigestTest, SecureRandomBytes) {
    EXPECT_EQ(secureRandomBytes(0), "");
    const auto a = secureRandomBytes(32);
    const auto b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // This can fail only if two independent 32-byte draws happen to collide.
    EXPECT_NE(a, b);
}

TEST_F(DigestTest, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("secret", "secret"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
    // Inputs of different lengths compare false. Embedded zero bytes are compared as data rather
    // than ending the string.
    EXPECT_FALSE(constantTimeEquals("secret", "secret2"));
    EXPECT_FALSE(constantTimeEquals("secret", ""));
    EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace corvane
