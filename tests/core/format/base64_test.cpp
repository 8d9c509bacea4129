/*
 * Checks the base64 codecs: standard encoding with padding, URL-safe encoding without it, a strict
 * standard decoder and a URL-safe decoder that takes padding either way. Known vectors pin the
 * output, and refusal lists pin what each decoder rejects. A round trip over every byte value
 * covers the rest.
 */
#include "core/format/base64.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

class Base64Test : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(Base64Test, KnownVectors) {
    struct Case {
        std::string bytes, standard, urlSafe;
    };
    // The last two rows use bytes that land on the alphabet's final two characters, which is where
    // the standard and URL-safe forms differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
        {std::string("\0\x01\xFE", 3), "AAH+", "AAH-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.standard);
        EXPECT_EQ(base64::encodeUrlSafeNoPadding(c.bytes), c.urlSafe);
        EXPECT_EQ(base64::decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(base64::decodeUrlSafe(c.urlSafe), c.bytes) << c.urlSafe;
    }
}

TEST_F(Base64Test, StrictDecoderRefusesSloppyText) {
    const char* bad[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zg===",     // padding long
        "Z===",      // too much padding
        "Zm9v\n",    // white space
        " Zm9v",     //
        "Zm 9v",     //
        "Zm9-",      // URL-safe character
        "Zm9_",      //
        "Zm=v",      // padding inside
        "=Zm9",      //
        "Zh==",      // bits left over in the last character
        "Zm9=",      // same, one "="
        "Zm9vY",     // length 1 mod 4
        "Zm9v*A==",  // stray character
        "====",
    };
    // Each entry must fail, because the strict decoder allows no whitespace and no URL-safe
    // letters. It accepts padding only as a complete tail and no leftover bits in the final
    // character.
    for (const char* text : bad) EXPECT_FALSE(base64::decode(text).has_value()) << text;
}

TEST_F(Base64Test, UrlSafeDecoderTakesOptionalPadding) {
    EXPECT_EQ(base64::decodeUrlSafe("Zg=="), "f");
    EXPECT_EQ(base64::decodeUrlSafe("Zg"), "f");
    EXPECT_EQ(base64::decodeUrlSafe("Zm8="), "fo");
    // Padding is optional here but must be complete when present. Standard letters, whitespace,
    // leftover bits and a length of 1 mod 4 are all refused.
    const char* bad[] = {"Zg=", "Zg===", "Zm8==", "+/+/", "Zm9v\n", "Z", "Zh", "Zm9vY", "Zm=8"};
    for (const char* text : bad) EXPECT_FALSE(base64::decodeUrlSafe(text).has_value()) << text;
}

TEST_F(Base64Test, EveryByteRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0, 37, 74 and so on up to 222 hit all three remainders mod 3, so every padding case
    // is exercised.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        const auto bytes = all.substr(0, length);
        EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
        EXPECT_EQ(base64::decodeUrlSafe(base64::encodeUrlSafeNoPadding(bytes)), bytes);
    }
}

}  // namespace
}  // namespace corvane
