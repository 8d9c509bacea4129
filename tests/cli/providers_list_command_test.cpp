/*
 * Checks the providers list subcommand of the built program. It prints one line of JSON that gives
 * each provider's id and title and whether it requires a credential, in a fixed table order. The
 * expected line is held verbatim, so adding, renaming or reordering a provider means updating it
 * here.
 */
#include "cli/commands/providers/providers_list_command.hpp"

#include <gtest/gtest.h>

#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

constexpr const char* providersLine =
    R"json({"providers":[{"credential_required":true,"id":"zai","title":"z.ai"},{"credential_required":true,"id":"openrouter","title":"OpenRouter"},{"credential_required":true,"id":"openai","title":"OpenAI"},{"credential_required":true,"id":"xai","title":"xAI (Grok)"},{"credential_required":true,"id":"chutes","title":"Chutes"},{"credential_required":true,"id":"groq","title":"Groq"},{"credential_required":true,"id":"cerebras","title":"Cerebras"},{"credential_required":false,"id":"omlx","title":"oMLX"},{"credential_required":true,"id":"google","title":"Google (Gemini)"},{"credential_required":true,"id":"deepseek","title":"DeepSeek"},{"credential_required":true,"id":"moonshot","title":"Moonshot.ai (Kimi)"},{"credential_required":true,"id":"meta","title":"Meta (Muse)"},{"credential_required":true,"id":"mistral","title":"Mistral"},{"credential_required":true,"id":"minimax","title":"MiniMax"},{"credential_required":true,"id":"minimax-cn","title":"MiniMax CN"},{"credential_required":true,"id":"qwen","title":"Qwen"},{"credential_required":false,"id":"9router","title":"9Router"},{"credential_required":false,"id":"ollama","title":"Ollama"},{"credential_required":false,"id":"lmstudio","title":"LM Studio"}]})json"
    "\n";

// The output is the same JSON with or without --json; the flag changes nothing.
TEST(ProvidersListCommandTest, PrintsEveryProviderWithAndWithoutJson) {
    testing::TempHome home;
    const auto plain = testing::runCorvane({"providers", "list"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, providersLine);
    EXPECT_EQ(plain.err, "");
    const auto withJson = testing::runCorvane({"providers", "list", "--json"});
    EXPECT_EQ(withJson.status, 0);
    EXPECT_EQ(withJson.out, plain.out);
}

// credential_required comes from the provider table, not from the keys found, so setting or
// clearing key variables leaves the line byte-identical.
TEST(ProvidersListCommandTest, StoredOrExportedKeysDoNotChangeWhatIsRequired) {
    testing::TempHome home;
    const auto result = testing::runCorvane(
        {"providers", "list"}, {.environment = {{"OLLAMA_API_KEY", "x"}, {"OMLX_API_KEY", "y"}, {"OPENAI_API_KEY", std::nullopt}}});
    EXPECT_EQ(result.out, providersLine);
    // The library function returns the same line without its trailing newline, so the command only
    // adds the newline.
    EXPECT_EQ(cli::providersListLine() + "\n", providersLine);
}

}  // namespace
}  // namespace corvane
