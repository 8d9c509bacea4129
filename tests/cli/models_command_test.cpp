/*
 * Runs the built program's models command end to end against two local HTTP servers: one answers
 * as the provider's model listing, the other as the verified-models list. The fixture points the
 * command at the second server through an environment variable and sets it to answer 404 unless a
 * test replaces that reply. Each test sets the replies, runs the command through the models
 * helper, then checks the exit status, stdout, stderr, the request counts on both servers, and the
 * catalogue file under the temporary home. The catalogue path is recomputed the way the command is
 * expected to name it, so a change to that naming breaks these tests.
 */
#include "cli/commands/models_command.hpp"

#include <gtest/gtest.h>

#include "core/config/upstream_provider.hpp"
#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/models/verified_models.hpp"
#include "core/platform/files.hpp"
#include "support/fake_models_server.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

using testing::FakeModelsServer;
using testing::ModelsReply;

// Fixture that owns a temporary home and both servers; gtest builds a fresh one per test, so
// replies and request counts always start clean.
class ModelsCommandTest : public ::testing::Test {
protected:
    ModelsCommandTest() {
        // The verified list is asked of its own fake; nothing leaves the machine.
        home.setEnv("CORVANE_VERIFIED_MODELS_BASE_URL", "http://127.0.0.1:" + std::to_string(verifiedList.port()));
        // A 404 makes every test see an unreachable verified list by default; tests that need
        // verified ids set their own reply.
        verifiedList.setReply(ModelsReply::json("not found", 404));
        // Clears each provider's key variable so that only keys a test sets can affect provider
        // choice or the Authorization header.
        for (UpstreamProvider provider : UpstreamProvider::allCases())
            if (auto name = provider.secretKey()) home.setEnv(std::string(*name), std::nullopt);
    }

    // Prepends the subcommand so callers pass only flags; the vector is taken by value, so the
    // caller's copy is left as it was.
    testing::ProcessResult models(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "models");
        return testing::runCorvane(arguments);
    }
    // Catalogue files are named by the SHA-256 hex of the provider id, a newline and the listing's
    // base URL, so one provider at two URLs gets two files.
    std::filesystem::path catalogueFile(const std::string& provider) {
        return home.configDir() / "catalogs" / (sha256Hex(provider + "\n" + server.baseURL()) + ".json");
    }

    testing::TempHome home;
    FakeModelsServer server;
    FakeModelsServer verifiedList;
};

TEST_F(ModelsCommandTest, ListsIdsInTheEnvelopeAndWritesTheCatalogue) {
    // One price arrives as a string and the other as a number, and both must be accepted.
    server.setReply(ModelsReply::json(R"({"data":[{"id":"qwen3:8b","pricing":{"prompt":"0.000003","completion":0.000015}},
        {"id":"llama3.2:3b"}]})"));
    auto result = models({"--provider", "ollama", "--url", server.baseURL(), "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Ids come out sorted rather than in reply order, the envelope's keys are alphabetical, and
    // the line ends with a newline.
    EXPECT_EQ(result.out,
              R"({"command":"models","data":{"count":2,"models":["llama3.2:3b","qwen3:8b"],"provider":"ollama"},)"
              R"("next_actions":[],"ok":true,"schema_version":1})"
              "\n");
    EXPECT_EQ(result.err, "");

    // The catalogue is written on a successful listing even when output is --json.
    auto stored = testing::fileBytes(catalogueFile("ollama"));
    ASSERT_TRUE(stored);
    auto catalogue = json::parse(*stored).as_object();
    EXPECT_TRUE(catalogue.at("fetchedAt").is_number());
    const auto& entries = catalogue.at("models").as_array();
    ASSERT_EQ(entries.size(), 2u);
    // Stored entries are sorted too, so qwen3:8b, second in sort order, sits at index 1.
    EXPECT_EQ(entries[1].at("id").as_string(), "qwen3:8b");
    // Per-token prices are scaled to per million: 0.000003 × 1,000,000 = 3.0, and 0.000015 gives
    // 15.0.
    EXPECT_DOUBLE_EQ(entries[1].at("promptPricePer1M").to_number<double>(), 3.0);
    EXPECT_DOUBLE_EQ(entries[1].at("completionPricePer1M").to_number<double>(), 15.0);
    // A plain listing does not consult the verified list.
    EXPECT_EQ(verifiedList.requestCount(), 0u);

    // Every listing asks again and replaces the snapshot.
    server.setReply(ModelsReply::listing({"only-one"}));
    // A saved catalogue is not served in place of a fresh request.
    result = models({"--provider", "ollama", "--url", server.baseURL(), "--json"});
    EXPECT_EQ(result.status, 0);
    // Two requests in total show that the second run reached the server again.
    EXPECT_EQ(server.requestCount(), 2u);
    auto replaced = json::parse(*testing::fileBytes(catalogueFile("ollama")));
    ASSERT_EQ(replaced.at("models").as_array().size(), 1u);
    EXPECT_EQ(replaced.at("models").at(0).at("id").as_string(), "only-one");
}

TEST_F(ModelsCommandTest, TextListsAndMetadataRows) {
    server.setReply(ModelsReply::listing({"gpt-5", "plain-model", "deepseek-r1-coder"}));
    auto plain = models({"--provider", "ollama", "--url", server.baseURL()});
    EXPECT_EQ(plain.status, 0);
    // Text output numbers each sorted id behind two spaces, then prints a blank line and the
    // count.
    EXPECT_EQ(plain.out, "  1. deepseek-r1-coder\n  2. gpt-5\n  3. plain-model\n\n3 models available.\n");

    // --metadata appends capabilities inferred from the id in brackets, or 'no known caps' when
    // none match.
    auto rows = models({"--provider", "ollama", "--url", server.baseURL(), "--metadata"});
    EXPECT_EQ(rows.out,
              "  1. deepseek-r1-coder [coding, reasoning]\n  2. gpt-5 [tool_calling]\n  3. plain-model [no known caps]\n"
              "\n3 models available.\n");
    // Only the --metadata run fetched the verified list, and it did so once.
    EXPECT_EQ(verifiedList.requestCount(), 1u);

    server.setReply(ModelsReply::listing({}));
    // An empty listing prints a single line in place of the numbered list and count.
    EXPECT_EQ(models({"--provider", "ollama", "--url", server.baseURL()}).out, "No models found.\n");
}

TEST_F(ModelsCommandTest, MetadataJsonCarriesSummariesOnly) {
    server.setReply(ModelsReply::listing({"gpt-5"}));
    // The verified entry carries an :exacto suffix, yet plain gpt-5 is reported as verified, so
    // matching ignores that suffix.
    verifiedList.setReply(ModelsReply::json(R"([{"id":"gpt-5:exacto"}])"));
    auto result = models({"--provider", "ollama", "--url", server.baseURL(), "--metadata", "--json"});
    EXPECT_EQ(result.status, 0);
    auto data = json::parse(result.out).at("data").as_object();
    // With --metadata the JSON carries model_summaries in place of the models array; count is
    // still present.
    EXPECT_FALSE(data.contains("models"));
    EXPECT_EQ(data.at("count").as_int64(), 1);
    const auto& row = data.at("model_summaries").at(0);
    EXPECT_EQ(row.at("id").as_string(), "gpt-5");
    EXPECT_EQ(row.at("verified").as_bool(), true);
    // Capabilities guessed from the id are marked inferred.
    EXPECT_EQ(row.at("tool_calling").at("confidence").as_string(), "inferred");
}

TEST_F(ModelsCommandTest, FiltersApplyToTheListing) {
    server.setReply(ModelsReply::listing({"gpt-4-instruct", "claude-x", "llama", "text-davinci-003"}));
    struct Case {
        std::string filter;
        std::string models;
    };
    // tool-calling keeps two of the four ids, and chat keeps only claude-x and llama; exacto keeps
    // all four, appends :exacto to each, and sorts them.
    for (const auto& c : std::vector<Case>{{"tool-calling", R"(["claude-x","gpt-4-instruct"])"},
                                           {"chat", R"(["claude-x","llama"])"},
                                           {"exacto", R"(["claude-x:exacto","gpt-4-instruct:exacto","llama:exacto","text-davinci-003:exacto"])"}}) {
        auto result = models({"--provider", "ollama", "--url", server.baseURL(), "--filter", c.filter, "--json"});
        EXPECT_EQ(result.status, 0) << c.filter;
        EXPECT_EQ(json::write(json::parse(result.out).at("data").at("models")), c.models) << c.filter;
    }
    // None of these three filters fetches the verified list.
    EXPECT_EQ(verifiedList.requestCount(), 0u);

    // An unreachable verified list is no error: nothing is verified.
    auto verified = models({"--provider", "ollama", "--url", server.baseURL(), "--filter", "verified", "--json"});
    EXPECT_EQ(verified.status, 0);
    // A 404 from the verified list still exits 0, with an empty, zero-count result.
    EXPECT_EQ(json::write(json::parse(verified.out).at("data")), R"({"count":0,"models":[],"provider":"ollama"})");
    EXPECT_EQ(models({"--provider", "ollama", "--url", server.baseURL(), "--filter", "verified"}).out,
              "No models found.\n");

    // The suffixed claude-x:exacto verifies plain claude-x, and extra fields such as note are
    // ignored.
    verifiedList.setReply(ModelsReply::json(R"([{"id":"llama"},{"id":"claude-x:exacto","note":"ok"}])"));
    auto listed = models({"--provider", "ollama", "--url", server.baseURL(), "--filter", "verified", "--json"});
    // Output lists the listing's own ids, not the spellings used in the verified list.
    EXPECT_EQ(json::write(json::parse(listed.out).at("data").at("models")), R"(["claude-x","llama"])");

    // With no address at all (the build's default is empty), nothing is fetched and nothing is verified.
    if (defaultVerifiedModelsBaseURL().empty()) {
        // Unsetting the variable falls back to the build default; this block runs only when that
        // default is empty.
        home.setEnv("CORVANE_VERIFIED_MODELS_BASE_URL", std::nullopt);
        const auto asked = verifiedList.requestCount();
        auto unlisted = models({"--provider", "ollama", "--url", server.baseURL(), "--filter", "verified", "--json"});
        EXPECT_EQ(unlisted.status, 0) << unlisted.err;
        EXPECT_EQ(json::write(json::parse(unlisted.out).at("data").at("models")), "[]");
        // The request count is unchanged, so no fetch was attempted.
        EXPECT_EQ(verifiedList.requestCount(), asked);
    }
}

TEST_F(ModelsCommandTest, FailuresCarryTheirCodes) {
    struct Case {
        std::vector<std::string> arguments;
        std::string expectedErr;
    };
    const std::string base = server.baseURL();
    // Each case exits 1 with nothing on stdout. The first case shows that the filter is checked
    // case-sensitively before a provider is chosen. The third shows that the URL is checked before
    // any key lookup. The two key cases show that the hint changes when a custom --url is given.
    const std::vector<Case> cases{
        {{"--filter", "Verified"}, "Error [E034]: Invalid model filter: Verified. Use exacto, verified, tool-calling, or chat.\n"},
        {{"--provider", "OpenAI"}, "Error [E001]: Unknown provider: OpenAI\n"},
        {{"--provider", "openai", "--url", "ftp://h/v1"},
         "Error [E036]: Invalid --url. Use an absolute http(s) base URL with no userinfo, query, or fragment.\n"},
        {{"--provider", "openai", "--url", "https://example.invalid/v1", "--filter", "chat"},
         "Error [E004]: No API key found for provider openai.\n  Hint: Pass --key explicitly for a custom --url, or "
         "omit --url to use the stored provider credential.\n"},
        {{"--provider", "openai"},
         "Error [E004]: No API key found for provider openai.\n  Hint: Run 'corvane auth set --provider openai', "
         "pass --key, or set OPENAI_API_KEY.\n"},
        {{}, "Error [E047]: Choose an upstream provider with --provider.\n  Hint: Available current providers:\n"
             "1. Add new API key\n2. Add new provider\n"},
    };
    for (const auto& c : cases) {
        auto result = models(c.arguments);
        EXPECT_EQ(result.status, 1) << c.expectedErr;
        EXPECT_EQ(result.err, c.expectedErr);
        EXPECT_EQ(result.out, "");
    }
    // A bare host, userinfo with or without a password, a query, a fragment and a non-http scheme
    // are each rejected with E036.
    for (const char* url : {"h/v1", "http://user@h/v1", "http://u:p@h/v1", "http://h/v1?x=1", "http://h/v1#f",
                            "mailto:someone"}) {
        EXPECT_EQ(models({"--provider", "ollama", "--url", url}).err.substr(0, 13), "Error [E036]:") << url;
    }
    // Every rejection happened before any request reached the server.
    EXPECT_EQ(server.requestCount(), 0u);

    // A loopback URL needs no key even for a cloud provider; upper-case HTTPS passes the check.
    server.setReply(ModelsReply::listing({"m"}));
    // base is the local server's address, so a provider that otherwise needs a key runs without
    // one, and no key is sent.
    EXPECT_EQ(models({"--provider", "openai", "--url", base}).status, 0);
    EXPECT_FALSE(server.requests().back().header("Authorization"));
    // The scheme check ignores letter case.
    EXPECT_TRUE(cli::isAcceptableModelsURL("HTTPS://example.com/v1"));
}

TEST_F(ModelsCommandTest, BadListingsAreE005AndLeaveTheCatalogueWhole) {
    server.setReply(ModelsReply::listing({"kept"}));
    ASSERT_EQ(models({"--provider", "ollama", "--url", server.baseURL()}).status, 0);
    // A good listing first writes a catalogue, and each failure below must leave its bytes
    // unchanged.
    const auto original = testing::fileBytes(catalogueFile("ollama"));
    ASSERT_TRUE(original);

    struct Case {
        ModelsReply reply;
        std::string messagePrefix;
    };
    // Covers non-JSON, a body with no data array, a non-object entry, an HTTP 500, a redirect that
    // is reported rather than followed, and a body longer than 16 MiB.
    const std::vector<Case> cases{
        {ModelsReply::json("<html>oops</html>"), "Failed to fetch models: The JSON text is not valid"},
        {ModelsReply::json(R"({"object":"list"})"), "Failed to fetch models: invalidJSON"},
        {ModelsReply::json(R"({"data":[{"id":"a"},42]})"), "Failed to fetch models: invalidJSON"},
        {ModelsReply::json(R"({"data":[{"id":"a"}]})", 500), "Failed to fetch models: httpError(statusCode: 500)"},
        {ModelsReply::redirect(server.baseURL() + "/models"), "Failed to fetch models: httpError(statusCode: 301)"},
        {ModelsReply::json(R"({"data":[{"id":")" + std::string(16 * 1024 * 1024, 'x') + R"("}]})"),
         "Failed to fetch models: networkError(response too large)"},
    };
    for (const auto& c : cases) {
        server.setReply(c.reply);
        auto result = models({"--provider", "ollama", "--url", server.baseURL(), "--json"});
        EXPECT_EQ(result.status, 1) << c.messagePrefix;
        auto envelope = json::parse(result.out).as_object();
        EXPECT_EQ(envelope.at("ok").as_bool(), false);
        EXPECT_EQ(envelope.at("error").at("code").as_string(), "E005");
        // Every fetch failure maps to E005 with the same suggestion, whatever the cause.
        EXPECT_EQ(envelope.at("error").at("suggestion").as_string(), "Check your API key and provider URL.");
        const std::string message(envelope.at("error").at("message").as_string());
        EXPECT_EQ(message.substr(0, c.messagePrefix.size()), c.messagePrefix);
        // A failed fetch must not touch the catalogue; any write would change the bytes.
        EXPECT_EQ(testing::fileBytes(catalogueFile("ollama")), original);
    }

    // Absurd prices are dropped, never stored as infinity.
    server.setReply(ModelsReply::json(R"({"data":[{"id":"a","pricing":{"prompt":1e306,"completion":"-3"}}]})"));
    // 1e306 per token times 1,000,000 overflows a double to infinity, and -3 is negative, so both
    // prices are dropped while the model itself is kept.
    ASSERT_EQ(models({"--provider", "ollama", "--url", server.baseURL()}).status, 0);
    auto stored = json::parse(*testing::fileBytes(catalogueFile("ollama")));
    // With no prices left, only the id and an empty supportedParameters array are stored.
    EXPECT_EQ(json::write(stored.at("models")), R"([{"id":"a","supportedParameters":[]}])");
}

TEST_F(ModelsCommandTest, MiniMaxFallsBackToItsFixedList) {
    // The listing endpoint answers 404 for this provider.
    server.setReply(ModelsReply::json("{}", 404));
    auto result = models({"--provider", "minimax", "--url", server.baseURL(), "--json"});
    EXPECT_EQ(result.status, 0) << result.out;
    // The fixed fallback list keeps its own order and is not sorted.
    EXPECT_EQ(json::write(json::parse(result.out).at("data").at("models")),
              R"(["MiniMax-M2.7","MiniMax-M2.7-highspeed","MiniMax-M2.5","MiniMax-M2.5-highspeed","MiniMax-M2.1",)"
              R"("MiniMax-M2.1-highspeed","MiniMax-M2"])");
    // A fallback list is never written as a catalogue.
    EXPECT_FALSE(std::filesystem::exists(catalogueFile("minimax")));
}

TEST_F(ModelsCommandTest, ProviderAndKeyChoice) {
    server.setReply(ModelsReply::listing({"m"}));
    // Exactly one configured provider is taken silently; with --url no stored key is sent.
    home.setEnv("OMLX_API_KEY", "omlx-key");
    // With no --provider, the single provider that has a key in the environment is chosen.
    auto chosen = models({"--url", server.baseURL(), "--json"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(json::parse(chosen.out).at("data").at("provider").as_string(), "omlx");
    EXPECT_FALSE(server.requests().back().header("Authorization"));

    // Two configured providers: the choice list in table order.
    home.setEnv("OPENAI_API_KEY", "sk-openai");
    auto two = models({"--url", server.baseURL()});
    EXPECT_EQ(two.status, 1);
    // With two keyed providers nothing is chosen: the command exits 1 and prints a numbered menu
    // whose keyed entries follow provider table order, followed by the two add entries.
    EXPECT_EQ(two.err,
              "Error [E047]: Choose an upstream provider with --provider.\n  Hint: Available current providers:\n"
              "1. OpenAI (Key found)\n2. oMLX (Key found)\n3. Add new API key\n4. Add new provider\n");

    // An explicit key is sent as given.
    EXPECT_EQ(models({"--provider", "ollama", "--url", server.baseURL(), "--key", "given"}).status, 0);
    // --key is sent as a Bearer token even together with --url.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer given");
}

}  // namespace
}  // namespace corvane
