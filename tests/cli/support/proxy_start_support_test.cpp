/*
 * Tests the CLI's inline API key reading, the key check used by serve and models, and the advice
 * given when binding the listener fails. readWith feeds a string through an istringstream into
 * readInlineKey, so each test can stand in for stdin. failureOf turns a thrown CLIFailure into
 * "code: message" text, so each failure compares as one string. The key rule's refusals surface as
 * E042 read failures from readInlineKey and as E046 from checkedKey, each with the validator's own
 * sentence.
 */
#include "cli/support/proxy_start_support.hpp"

#include <gtest/gtest.h>

#include "cli/support/command_failure.hpp"
#include "core/secrets/api_key_validator.hpp"

#include <sstream>

namespace corvane::cli::CLIProxyRuntime {
namespace {

// Each call builds a fresh stream, so a case sees only its own input; the result is returned by
// value, so the stream may end with this call.
std::optional<std::string> readWith(const std::optional<std::string>& key, bool keyStdin, const std::string& input) {
    std::istringstream in(input);
    return readInlineKey(key, keyStdin, in);
}

// "<code>: <message>" of the failure, or "no failure".
std::string failureOf(const std::optional<std::string>& key, bool keyStdin, const std::string& input) {
    try {
        // The returned key is discarded; only whether the call throws matters.
        readWith(key, keyStdin, input);
    } catch (const CLIFailure& failure) {
        return failure.code + ": " + failure.message;
    }
    return "no failure";
}

// A --key value wins over stdin. Only the first stdin line is taken, trimmed of spaces and CR/LF,
// and a missing final newline is fine. With neither source the result is nullopt, even when stdin
// holds text.
TEST(InlineKeyTest, SourcesAndTrimming) {
    EXPECT_EQ(readWith(std::string("  sk-abc \n"), false, ""), "sk-abc");
    EXPECT_EQ(readWith(std::string("sk-flag"), true, "sk-stdin\n"), "sk-flag");  // stdin unread with --key
    EXPECT_EQ(readWith(std::nullopt, true, "  sk-stdin  \r\nsecond line\n"), "sk-stdin");
    EXPECT_EQ(readWith(std::nullopt, true, "sk-no-newline"), "sk-no-newline");
    EXPECT_EQ(readWith(std::nullopt, false, "sk-ignored\n"), std::nullopt);
}

TEST(InlineKeyTest, Failures) {
    const std::string input = "E042: Failed to read API key input: ";
    // An empty stdin is a missing input, while a stdin of just a newline, or a blank --key, is an
    // empty key.
    EXPECT_EQ(failureOf(std::nullopt, true, ""), input + "No API key input provided on stdin.");
    EXPECT_EQ(failureOf(std::string("   "), false, ""), input + "API key is empty or whitespace-only.");
    EXPECT_EQ(failureOf(std::nullopt, true, "\n"), input + "API key is empty or whitespace-only.");
    // The key rule's failures are read failures here, described by the rule's own sentence.
    const std::string control = input + "API key contains control characters.";
    EXPECT_EQ(failureOf(std::string("sk-a\x01" "b"), false, ""), control);
    // A tab counts as a control character, as does a CR in the middle of the stdin line.
    EXPECT_EQ(failureOf(std::string("sk-a\tb"), false, ""), control);
    EXPECT_EQ(failureOf(std::nullopt, true, "sk-a\rb\n"), control);
    const std::string tooLong = input + "API key is too long.";
    // The line is one byte over maxKeyLineBytes, so the line limit refuses it before any trimming,
    // with the rule's too-long sentence.
    EXPECT_EQ(failureOf(std::nullopt, true, std::string(maxKeyLineBytes + 1, 'k')), tooLong);
    // The key rule's limit counts what is left after trimming, from either source.
    const std::string longest(APIKeyValidator::maxKeyBytes, 'k');
    // Exactly maxKeyBytes left after trimming passes and one more byte fails, whether the key came
    // from --key or stdin.
    EXPECT_EQ(readWith("  " + longest + "  ", false, ""), longest);
    EXPECT_EQ(readWith(std::nullopt, true, " " + longest + " \n"), longest);
    EXPECT_EQ(failureOf(longest + "k", false, ""), tooLong);
    EXPECT_EQ(failureOf(std::nullopt, true, longest + "k\n"), tooLong);
}

// The check of `serve --key` and `models --key`: the same rule, but a blank key goes on.
TEST(InlineKeyTest, CheckedKeyTrimsKeepsBlankAndRefusesWhatTheRuleRefuses) {
    EXPECT_EQ(checkedKey(std::nullopt), std::nullopt);
    EXPECT_EQ(checkedKey(std::string(" sk-abc\r\n")), "sk-abc");
    // A whitespace-only key trims to the empty string and is returned, where readInlineKey refuses
    // it with E042.
    EXPECT_EQ(checkedKey(std::string("  ")), "");
    // Each pair is a key the rule refuses and the validator message expected; ADD_FAILURE flags a
    // key that checkedKey let through.
    for (const auto& [key, message] :
         {std::pair{std::string(APIKeyValidator::maxKeyBytes + 1, 'k'), APIKeyValidator::tooLongMessage},
          std::pair{std::string("sk-\x1b[2J"), APIKeyValidator::controlCharactersMessage}}) {
        try {
            checkedKey(key);
            ADD_FAILURE() << "accepted " << message;
        } catch (const CLIFailure& failure) {
            EXPECT_EQ(failure.code + ": " + failure.message, std::string("E046: ") + message);
        }
    }
}

TEST(BindFailureSuggestionTest, Table) {
    const std::runtime_error inUse("Bind failed: Address already in use");
    const std::runtime_error denied("Bind failed: PERMISSION denied");
    // Only the address-in-use advice is checked word for word, and it names the requested port.
    EXPECT_EQ(bindFailureSuggestion(4000, inUse),
              "Check if port 4000 is already in use. If the port is free, inspect the error detail above for local "
              "network or sandbox restrictions.");
    // The uppercase "PERMISSION" in the error text still selects the permission advice.
    EXPECT_NE(bindFailureSuggestion(4000, denied).find("refused the local listener"), std::string::npos);
    // Port 0 gives different advice that mentions any free port.
    EXPECT_NE(bindFailureSuggestion(0, denied).find("any free port"), std::string::npos);
}

}  // namespace
}  // namespace corvane::cli::CLIProxyRuntime
