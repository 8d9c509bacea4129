/*
 * Checks the UTF-8 text helpers: trimming Unicode white space, counting and cutting by grapheme
 * cluster, NFC normalization, validity checks, byte-limited prefixes that never split a sequence,
 * repair of broken bytes, control-character detection and ASCII-only case helpers. Each test gets
 * a fresh TempHome fixture.
 */
#include "core/format/text.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

class TextTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(TextTest, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string input, expected;
    };
    // trimmed removes characters with the White_Space property from both ends, multibyte ones
    // included, and leaves interior spaces and invalid bytes alone; text made only of white space
    // trims to empty.
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n x \n", "x"},
        {"\xC2\xA0x\xC2\xA0", "x"},                      // U+00A0
        {"\xE3\x80\x80" "x y\xE3\x80\x80", "x y"},       // U+3000
        {"\xE2\x80\xA8x\xC2\x85", "x"},                  // U+2028, U+0085
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero width space is not White_Space
        {" \xFF ", "\xFF"},                              // broken bytes stay, untouched
        {"\xC2\xA0\xE3\x80\x80", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trimmed(c.input), c.expected) << c.input;
    EXPECT_TRUE(text::isBlank(" \xE3\x80\x80\n"));
    EXPECT_FALSE(text::isBlank(" . "));

    // Spaces and tabs only: line ends stay where they are.
    EXPECT_EQ(text::trimmedSpaces("\t \xC2\xA0x y\xE3\x80\x80 "), "x y");
    // Multibyte spaces count here too, but trimming stops at any line end: the CR LF stays, and a
    // leading newline shields the space after it.
    EXPECT_EQ(text::trimmedSpaces(" {}\r\n "), "{}\r\n");
    EXPECT_EQ(text::trimmedSpaces("\n x"), "\n x");
    EXPECT_EQ(text::trimmedSpaces(" \t "), "");
}

TEST_F(TextTest, CountsGraphemeClusters) {
    struct Case {
        std::string input;
        std::size_t count;
    };
    // Counts are grapheme clusters: CR LF counts as one, so "a\r\nb" gives 3, and a base with a
    // combining mark, a flag pair or a joiner sequence is one each.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"e\xCC\x81", 1},                                  // e + combining acute
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},           // flag of France
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x", 2},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman technologist (ZWJ sequence)
        {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(text::characterCount(c.input), c.count) << c.input;
}

TEST_F(TextTest, PrefixKeepsWholeClusters) {
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string accented = "e\xCC\x81";
    // prefixCharacters counts clusters too, so 2 takes the whole flag and the whole accented
    // letter, never half of either; a count past the end returns the whole text.
    EXPECT_EQ(text::prefixCharacters(flag + accented + "z", 2), flag + accented);
    EXPECT_EQ(text::prefixCharacters(flag + accented, 1), flag);
    EXPECT_EQ(text::prefixCharacters("abc", 0), "");
    EXPECT_EQ(text::prefixCharacters("abc", 10), "abc");
}

TEST_F(TextTest, NormalizesToNfc) {
    EXPECT_EQ(text::nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(text::nfc("\xC3\xA9"), "\xC3\xA9");
    // NFC also replaces a singleton with its canonical equivalent; text already in NFC comes back
    // unchanged.
    EXPECT_EQ(text::nfc("\xE2\x84\xAB"), "\xC3\x85");  // Angstrom sign
    EXPECT_EQ(text::nfc("plain"), "plain");
}

TEST_F(TextTest, Utf8Validity) {
    EXPECT_TRUE(text::isValidUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    const char* bad[] = {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"};
    for (const char* b : bad) EXPECT_FALSE(text::isValidUtf8(b)) << b;
    // Long ASCII runs are read a word at a time: a fault or a sequence at any offset counts.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string run(at, 'a');
        EXPECT_FALSE(text::isValidUtf8(run + "\xFF" + std::string(20, 'b'))) << at;
        EXPECT_FALSE(text::isValidUtf8(run + "\xE2\x82" + std::string(20, 'b'))) << at;
        EXPECT_TRUE(text::isValidUtf8(run + "\xE2\x82\xAC" + std::string(20, 'b'))) << at;
    }
}

TEST_F(TextTest, PrefixBytesNeverSplitASequence) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
    // Worked: max 2 gives 1, because the two-byte sequence at offset 1 would end at 3; max 5 gives
    // 3, because the three-byte one would end at 6; from 10 up the whole string fits.
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t max = 0; max < std::size(expected); ++max) {
        const auto prefix = text::utf8PrefixBytes(s, max);
        EXPECT_EQ(prefix.size(), expected[max]) << max;
        EXPECT_TRUE(text::isValidUtf8(prefix));
    }
}

TEST_F(TextTest, RepairsBrokenSequences) {
    EXPECT_EQ(text::repairUtf8("ok\xC3\xA9"), "ok\xC3\xA9");
    EXPECT_EQ(text::repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::repairUtf8("a\xE2\x82"), "a\xEF\xBF\xBD");  // one replacement for the cut sequence
    // A cut sequence followed by a complete one yields a single replacement, and the complete
    // sequence after it is kept.
    EXPECT_EQ(text::repairUtf8("\xE2\x82\xE2\x82\xAC"), "\xEF\xBF\xBD\xE2\x82\xAC");
}

TEST_F(TextTest, ControlCharacters) {
    EXPECT_FALSE(text::containsControlCharacters("plain text \xC3\xA9"));
    // Tab, newline, NUL, DEL, the escape byte and two two-byte sequences all count as control
    // characters; the no-break space checked below does not.
    for (const std::string& c : {std::string("\t"), std::string("\n"), std::string(1, '\0'), std::string("\x7F"),
                                std::string("\xC2\x80"), std::string("\xC2\x9F"), std::string("\x1B[31m")})
        EXPECT_TRUE(text::containsControlCharacters("a" + c + "b"));
    EXPECT_FALSE(text::containsControlCharacters("\xC2\xA0"));
}

TEST_F(TextTest, AsciiHelpers) {
    // Only ASCII letters change case; non-ASCII bytes are copied unchanged, and
    // equalsIgnoringAsciiCase does not fold non-ASCII letters. hasPrefix and hasSuffix are false
    // when the text is shorter than the affix.
    EXPECT_EQ(text::lowercasedAscii("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_TRUE(text::hasPrefix("Bearer x", "Bearer "));
    EXPECT_FALSE(text::hasPrefix("Bear", "Bearer "));
    EXPECT_TRUE(text::hasSuffix("file.plist", ".plist"));
    EXPECT_FALSE(text::hasSuffix("plist", ".plist"));
    EXPECT_TRUE(text::equalsIgnoringAsciiCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(text::equalsIgnoringAsciiCase("content-type", "content-typ"));
    EXPECT_FALSE(text::equalsIgnoringAsciiCase("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace corvane
