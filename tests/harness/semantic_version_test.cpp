// Which version texts are acceptable and how they order.
#include "harness/core/distribution/semantic_version.hpp"

#include <gtest/gtest.h>

namespace {

using wayloft::WayloftSemanticVersion;

// A refused text is reported as a failure, yet 0.0.0 is still returned so the comparisons that
// follow can run.
WayloftSemanticVersion version(const std::string& text) {
    auto parsed = WayloftSemanticVersion::parse(text);
    if (!parsed) ADD_FAILURE() << "refused: " << text;
    return parsed.value_or(*WayloftSemanticVersion::parse("0.0.0"));
}

TEST(SemanticVersionTest, AcceptedTexts) {
    // Includes build metadata, hyphens inside identifiers, numeric-looking text identifiers such
    // as "0a", and a major equal to the largest signed 64-bit value. Non-ASCII text is allowed in
    // prerelease and build parts.
    for (const char* text : {"1.2.3", "0.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x.7.z.92", "1.0.0+001", "1.0.0-beta+exp.sha.5", "1.0.0-rc.1+build.1",
                             "1.0.0-alpha-beta", "1.2.3-0a", "1.2.3-0", "9223372036854775807.0.0",
                             "1.0.0-\xC3\xA9t\xC3\xA9", "1.0.0-\xD9\xA3", "1.0.0-\xD9\xA0\xD9\xA3", "1.0.0+0\xD9\xA3"}) {
        auto parsed = WayloftSemanticVersion::parse(text);
        // rawValue must give back the exact input bytes, not a normalised form.
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->rawValue(), text);
    }
}

TEST(SemanticVersionTest, RefusedTexts) {
    // Refused: leading zeros in core and numeric prerelease parts, empty identifiers, surrounding
    // spaces, a second "+", underscores and spaces, and a core one past the 64-bit maximum. Also
    // refused are a non-ASCII character in the core, a "0" followed by a non-ASCII character, and
    // bytes that are not valid UTF-8.
    for (const char* text : {"", "1.2", "1.2.3.4", "1..3", "01.2.3", "1.02.3", "v1.2.3", " 1.2.3", "1.2.3 ", "-1.2.3",
                             "+1.2.3", "1.2.3-", "1.2.3+", "1.2.3-alpha..1", "1.2.3-01", "1.2.3+build+x",
                             "1.2.3-al_pha", "9223372036854775808.0.0", "1.2.3-.a", "1.2.3+a.", "1.\xD9\xA3.3",
                             "1.0.0-0\xD9\xA3", "1.0.0-\xFF", "1.2.3-a b"}) {
        EXPECT_FALSE(WayloftSemanticVersion::parse(text).has_value()) << text;
    }
}

// describePrerelease marks each identifier "t:" for text or "n:" for number. An identifier with a
// letter is text, so "0a" is allowed despite its leading zero.
TEST(SemanticVersionTest, IdentifierKinds) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"1.2.3-0a", {"t:0a"}},
        {"1.2.3-0", {"n:0"}},
        {"1.0.0-alpha-beta", {"t:alpha-beta"}},
        {"1.0.0-rc.11", {"t:rc", "n:11"}},
        // Arabic-Indic three: a number character, but no decimal integer, so text.
        {"1.0.0-\xD9\xA3", {"t:\xD9\xA3"}},
        // Too large for 64 bits: text.
        {"1.0.0-99999999999999999999", {"t:99999999999999999999"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(version(text).describePrerelease(), expected) << text;
    // The core comes back as three signed 64-bit numbers.
    EXPECT_EQ(version("1.2.3").core(), (std::array<std::int64_t, 3>{1, 2, 3}));
}

// Every ordered pair of the chain is checked with all five operators against index order, so one
// wrong comparison names both texts. Numbers compare as numbers (beta.2 < beta.11) and sort before
// text (alpha.1 < alpha.beta), and a prerelease sorts before its release.
TEST(SemanticVersionTest, OrderChain) {
    const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                            "1.0.1",        "1.1.0",         "2.0.0",            "10.0.0"};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            const auto a = version(chain[i]);
            const auto b = version(chain[j]);
            EXPECT_EQ(a < b, i < j) << chain[i] << " < " << chain[j];
            EXPECT_EQ(a == b, i == j) << chain[i] << " == " << chain[j];
            EXPECT_EQ(a <= b, i <= j) << chain[i] << " <= " << chain[j];
            EXPECT_EQ(a > b, i > j) << chain[i] << " > " << chain[j];
            EXPECT_EQ(a >= b, i >= j) << chain[i] << " >= " << chain[j];
        }
    }
    // The 20-digit identifier is text because it overflows 64 bits, and a numeric identifier sorts
    // before text.
    EXPECT_TRUE(version("1.0.0-5") < version("1.0.0-99999999999999999999"));
    // Upper case sorts before lower case; text by scalar value.
    EXPECT_TRUE(version("1.0.0-Beta") < version("1.0.0-alpha"));
    // Text is compared by scalar value, so an ASCII letter sorts before any non-ASCII one.
    EXPECT_TRUE(version("1.0.0-z") < version("1.0.0-\xC3\xA9"));
}

TEST(SemanticVersionTest, BuildMetadataIsInEqualityButNotInOrder) {
    // Pairs that differ only in build metadata.
    const std::pair<const char*, const char*> unordered[] = {{"1.0.0+a", "1.0.0+b"}, {"1.0.0", "1.0.0+a"}};
    for (const auto& [x, y] : unordered) {
        const auto a = version(x);
        const auto b = version(y);
        EXPECT_FALSE(a < b) << x;
        EXPECT_FALSE(b < a) << x;
        // Neither side sorts first, yet the two are not equal: == is not the same as "neither is
        // less".
        EXPECT_FALSE(a == b) << x;
    }
}

TEST(SemanticVersionTest, CanonicallyEquivalentSpellingsAreEqual) {
    // "é" composed against "e" with a combining acute accent.
    const auto composed = version("1.0.0-caf\xC3\xA9");
    const auto decomposed = version("1.0.0-cafe\xCC\x81");
    // Equality and order work on a canonical form, so two spellings that differ in bytes still
    // compare equal and unordered.
    EXPECT_TRUE(composed == decomposed);
    EXPECT_FALSE(composed < decomposed);
    EXPECT_FALSE(decomposed < composed);
    EXPECT_NE(composed.rawValue(), decomposed.rawValue());
    // The same canonical comparison applies to build metadata.
    EXPECT_TRUE(version("1.0.0+caf\xC3\xA9") == version("1.0.0+cafe\xCC\x81"));
}

}  // namespace
