/*
 * Tests APIKeyValidator. validate judges one key for one UpstreamProvider. checked trims a key
 * before any provider is known and hands back both the trimmed key and a result. isHeaderSafe
 * refuses the same control characters that validate does. Every failure carries code E046 and
 * differs only in message and hint, so each test compares whole results built with failure.
 * Whitespace at the ends of a key is trimmed before any limit is counted.
 */
#include "core/secrets/api_key_validator.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Results are compared by value, so the message and hint must match word for word. Only zAI has a
// minimum length, which is why the short-key text names it.
const auto tooShort = APIKeyValidationResult::failure("E046", "Z.ai API keys must be at least 20 characters long.",
                                                      "Re-enter the full Z.ai API key.");
const auto controlCharacters = APIKeyValidationResult::failure(
    "E046", "API key contains control characters.", "Re-enter the API key on one line without control characters.");

TEST(APIKeyValidator, ZaiKeysNeedTwentyCharactersAfterTrimming) {
    struct Case {
        std::string key;
        APIKeyValidationResult expected;
    };
    // Nineteen and twenty bracket the minimum. The padded copies show that spaces, tabs, CR and LF
    // at either end do not count, and the empty and blank keys hit the same failure.
    const std::string nineteen(19, 'k');
    const std::string twenty(20, 'k');
    // The 19 precomposed letters take 38 bytes yet still fail, so length is not counted in bytes.
    // The 20 letter-plus-combining-accent pairs take 60 bytes and pass.
    for (const Case& c : {Case{nineteen, tooShort}, Case{"  " + nineteen + " \n", tooShort},
                          Case{"\t" + nineteen + "\r\n", tooShort}, Case{"", tooShort}, Case{"   ", tooShort},
                          Case{twenty, APIKeyValidationResult::success()},
                          Case{" " + twenty + "\n", APIKeyValidationResult::success()},
                          // Counted as characters users see: 19 accented letters are still 19.
                          Case{"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                               "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                               tooShort},
                          Case{"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
                               "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
                               APIKeyValidationResult::success()}}) {
        EXPECT_EQ(APIKeyValidator::validate(c.key, UpstreamProvider::zAI), c.expected) << c.key;
    }
}

TEST(APIKeyValidator, OtherProvidersAcceptShortKeys) {
    // None of these three providers sets a minimum, so five characters pass.
    for (UpstreamProvider provider : {UpstreamProvider::openRouter, UpstreamProvider::openAI, UpstreamProvider::omlx})
        EXPECT_EQ(APIKeyValidator::validate("abcde", provider), APIKeyValidationResult::success());
}

// One limit for every road a key comes in by, counted after trimming.
TEST(APIKeyValidator, KeysPastTheLengthLimitAreRefusedForEveryProvider) {
    const auto tooLong = APIKeyValidationResult::failure("E046", "API key is too long.", "Re-enter the API key on one line.");
    // A key of exactly maxKeyBytes passes even when padded, because the padding is trimmed first.
    // One byte more, or 1 MiB, gets the same tooLong result.
    const std::string longest(APIKeyValidator::maxKeyBytes, 'k');
    EXPECT_EQ(APIKeyValidator::maxKeyBytes, 16384u);
    for (UpstreamProvider provider : {UpstreamProvider::zAI, UpstreamProvider::openAI}) {
        EXPECT_EQ(APIKeyValidator::validate(" " + longest + "\n", provider), APIKeyValidationResult::success());
        EXPECT_EQ(APIKeyValidator::validate(longest + "k", provider), tooLong);
        EXPECT_EQ(APIKeyValidator::validate(std::string(1 << 20, 'k'), provider), tooLong);
    }
}

TEST(APIKeyValidator, KeysWithControlCharactersAreRefusedForEveryProvider) {
    const std::string body(24, 'k');
    // Each key keeps a control character inside it even after trimming: a CR LF followed by a
    // header line, a mid-key LF, or a single control byte or character. The last case uses the
    // length constructor so the string is not cut at its NUL.
    for (const std::string& key : {body + "\r\nX-Injected: 1", body.substr(0, 10) + "\n" + body, body + "\x01",
                                   body + "\x7f" + "x", body + "\u0085" + "x", std::string("ab\0cd", 5) + body}) {
        for (UpstreamProvider provider : {UpstreamProvider::zAI, UpstreamProvider::openAI}) {
            EXPECT_EQ(APIKeyValidator::validate(key, provider), controlCharacters);
        }
        EXPECT_FALSE(APIKeyValidator::isHeaderSafe(key));
    }
    EXPECT_TRUE(APIKeyValidator::isHeaderSafe("sk-or-v1-abc_DEF.123"));
    // Line breaks at the ends are trimmed away first, so a pasted line is fine.
    EXPECT_EQ(APIKeyValidator::validate(body + "\n", UpstreamProvider::openAI), APIKeyValidationResult::success());
}

// The check of every road, before any provider is known: trimmed, and a blank key is the road's to refuse.
TEST(APIKeyValidator, CheckedTrimsAndHoldsEveryKeyToTheLengthAndHeaderRules) {
    const auto tooLong = APIKeyValidationResult::failure("E046", "API key is too long.", "Re-enter the API key on one line.");
    const std::string longest(APIKeyValidator::maxKeyBytes, 'k');
    // Only the ends are trimmed: the last row keeps its inner CR, and that CR is what fails it.
    // The padded longest row shows the length limit is judged after trimming.
    const struct {
        std::string key;
        std::string trimmed;
        APIKeyValidationResult result;
    } cases[] = {
        {" sk-abc\r\n", "sk-abc", APIKeyValidationResult::success()},
        {" \t\n", "", APIKeyValidationResult::success()},
        {"  " + longest + "\n", longest, APIKeyValidationResult::success()},
        {longest + "k", longest + "k", tooLong},
        {" sk-a\rX-Injected: 1 ", "sk-a\rX-Injected: 1", controlCharacters},
    };
    for (const auto& c : cases) {
        const auto checked = APIKeyValidator::checked(c.key);
        EXPECT_EQ(checked.key, c.trimmed);
        EXPECT_EQ(checked.result, c.result);
    }
}

}  // namespace
}  // namespace corvane
