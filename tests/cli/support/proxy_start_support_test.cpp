#include "cli/support/proxy_start_support.hpp"

#include <gtest/gtest.h>

#include "core/secrets/api_key_validator.hpp"

#include <sstream>

namespace corvane::cli::CLIProxyRuntime {
namespace {

std::optional<std::string> readWith(const std::optional<std::string>& key, bool keyStdin, const std::string& input) {
    std::istringstream in(input);
    return readInlineKey(key, keyStdin, in);
}

std::string failureOf(const std::optional<std::string>& key, bool keyStdin, const std::string& input) {
    try {
        readWith(key, keyStdin, input);
    } catch (const InlineKeyError& error) {
        return error.what();
    }
    return "no failure";
}

TEST(InlineKeyTest, SourcesAndTrimming) {
    EXPECT_EQ(readWith(std::string("  sk-abc \n"), false, ""), "sk-abc");
    EXPECT_EQ(readWith(std::string("sk-flag"), true, "sk-stdin\n"), "sk-flag");  // stdin unread with --key
    EXPECT_EQ(readWith(std::nullopt, true, "  sk-stdin  \r\nsecond line\n"), "sk-stdin");
    EXPECT_EQ(readWith(std::nullopt, true, "sk-no-newline"), "sk-no-newline");
    EXPECT_EQ(readWith(std::nullopt, false, "sk-ignored\n"), std::nullopt);
}

TEST(InlineKeyTest, Failures) {
    EXPECT_EQ(failureOf(std::nullopt, true, ""), "No API key input provided on stdin.");
    EXPECT_EQ(failureOf(std::string("   "), false, ""), "API key is empty or whitespace-only.");
    EXPECT_EQ(failureOf(std::nullopt, true, "\n"), "API key is empty or whitespace-only.");
    EXPECT_EQ(failureOf(std::string("sk-a\x01" "b"), false, ""), "API key contains control characters.");
    EXPECT_EQ(failureOf(std::string("sk-a\tb"), false, ""), "API key contains control characters.");
    EXPECT_EQ(failureOf(std::nullopt, true, "sk-a\rb\n"), "API key contains control characters.");
    EXPECT_EQ(failureOf(std::nullopt, true, std::string(maxKeyLineBytes + 1, 'k')), "API key input is too long.");
    // The key rule's limit counts what is left after trimming, from either source.
    const std::string longest(APIKeyValidator::maxKeyBytes, 'k');
    EXPECT_EQ(readWith("  " + longest + "  ", false, ""), longest);
    EXPECT_EQ(readWith(std::nullopt, true, " " + longest + " \n"), longest);
    EXPECT_EQ(failureOf(longest + "k", false, ""), "API key input is too long.");
    EXPECT_EQ(failureOf(std::nullopt, true, longest + "k\n"), "API key input is too long.");
}

TEST(BindFailureSuggestionTest, Table) {
    const std::runtime_error inUse("Bind failed: Address already in use");
    const std::runtime_error denied("Bind failed: PERMISSION denied");
    EXPECT_EQ(bindFailureSuggestion(4000, inUse),
              "Check if port 4000 is already in use. If the port is free, inspect the error detail above for local "
              "network or sandbox restrictions.");
    EXPECT_NE(bindFailureSuggestion(4000, denied).find("refused the local listener"), std::string::npos);
    EXPECT_NE(bindFailureSuggestion(0, denied).find("any free port"), std::string::npos);
}

}  // namespace
}  // namespace corvane::cli::CLIProxyRuntime
