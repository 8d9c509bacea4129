#include "cli/commands/auth/auth_status_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands/auth/auth_verification.hpp"
#include "cli/root_command.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "support/fake_models_server.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

class AuthStatusCommandTest : public ::testing::Test {
protected:
    AuthStatusCommandTest() {
        for (UpstreamProvider provider : UpstreamProvider::allCases())
            if (auto name = provider.secretKey()) home.setEnv(std::string(*name), std::nullopt);
    }
    ~AuthStatusCommandTest() override { cli::setVerificationBaseURLForTesting(std::nullopt); }

    // In-process, so the verification can be pointed at the fake server.
    CommandRun authStatus(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"auth", "status"});
        std::ostringstream out, err;
        std::istringstream in;
        const int status = cli::runCorvane(arguments, out, err, in);
        return {status, out.str(), err.str()};
    }
    void store(const std::string& name, const std::string& value) {
        FileSecretsProvider(home.secretsDir()).set(name, value);
    }

    testing::TempHome home;
    testing::FakeModelsServer server;
};

TEST_F(AuthStatusCommandTest, TableOfAllProviders) {
    store("ZAI_API_KEY", "secret-zai-key-123456789");
    auto result = testing::runCorvane({"auth", "status"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines[0], "provider       status        backend");
    EXPECT_EQ(lines[1], "-------------- ------------- --------");
    EXPECT_EQ(lines[2], "zai            stored        file");
    EXPECT_EQ(lines[3], "openrouter     not_set       file");
    EXPECT_EQ(lines[9], "omlx           optional      file");
    EXPECT_EQ(lines[16], "minimax-cn     not_set       file");
    EXPECT_EQ(lines[18], "9router        optional      file");
    EXPECT_EQ(lines[19], "ollama         not_required  none");
    EXPECT_EQ(lines[20], "lmstudio       not_required  none");
    EXPECT_EQ(result.out.find("secret-zai"), std::string::npos);

    auto json = testing::runCorvane({"auth", "status", "--json"});
    auto envelope = json::parse(json.out).as_object();
    EXPECT_EQ(envelope.at("command").as_string(), "auth status");
    const auto& data = envelope.at("data").as_object();
    EXPECT_EQ(data.at("path").as_string(), (home.secretsDir() / "secrets.json").string());
    const auto& providers = data.at("providers").as_array();
    ASSERT_EQ(providers.size(), 19u);
    EXPECT_EQ(json::write(providers[0], json::machineReadable),
              R"({"backend":"file","path":")" + (home.secretsDir() / "secrets.json").string() +
                  R"(","provider":"zai","status":"stored","stored":true})");
    EXPECT_EQ(json::write(providers[18], json::machineReadable),
              R"({"backend":"none","provider":"lmstudio","status":"not_required","stored":false})");
}

TEST_F(AuthStatusCommandTest, TableColumnsPadToTheirWidths) {
    EXPECT_EQ(cli::authStatusTable({{"a-provider-id-longer", "not_required", false, "none"}}),
              "provider       status        backend\n-------------- ------------- --------\n"
              "a-provider-id-longer not_required  none");
}

TEST_F(AuthStatusCommandTest, SingleProviderLines) {
    EXPECT_EQ(authStatus({"--provider", "omlx"}).out, "omlx: optional (file); optional endpoint key\n");
    EXPECT_EQ(authStatus({"--provider", "zai"}).out, "zai: not_set (file)\n");
    EXPECT_EQ(authStatus({"--provider", "ollama"}).out, "ollama: not_required (no API key needed)\n");
    EXPECT_EQ(authStatus({"--provider", "ollama", "--verify"}).out,
              "ollama: not_required (no API key needed); verification: not_required\n");
    EXPECT_EQ(authStatus({"--provider", "ollama", "--verify", "--json"}).out,
              R"({"command":"auth status","data":{"backend":"none","provider":"ollama","status":"not_required",)"
              R"("stored":false,"verification_status":"not_required","verified":true},"next_actions":[],"ok":true,)"
              R"("schema_version":1})"
              "\n");
    EXPECT_EQ(authStatus({"--provider", "zai", "--verify"}).out,
              "zai: not_set (file); verification: missing_key - No API key is stored for z.ai.\n");

    home.setEnv("CORVANE_SECRETS_DIR", std::nullopt);
    EXPECT_EQ(authStatus({"--provider", "omlx"}).out,
              "omlx: optional (keychain+file-fallback); optional endpoint key\n");
}

TEST_F(AuthStatusCommandTest, UsageFailures) {
    auto noProvider = authStatus({"--verify"});
    EXPECT_EQ(noProvider.status, 1);
    EXPECT_EQ(noProvider.err,
              "Error [E045]: --verify requires --provider.\n  Hint: Run 'corvane auth status --provider zai --verify'.\n");
    auto unknown = authStatus({"--provider", "ZAI", "--verify", "--json"});
    EXPECT_EQ(unknown.status, 1);
    auto error = json::parse(unknown.out).at("error").as_object();
    EXPECT_EQ(error.at("code").as_string(), "E001");
    EXPECT_EQ(error.at("message").as_string(), "Unknown provider: ZAI");
    EXPECT_EQ(error.at("suggestion").as_string(),
              "Valid: zai, openrouter, openai, xai, chutes, groq, cerebras, omlx, google, deepseek, moonshot, meta, "
              "mistral, minimax, minimax-cn, qwen, 9router, ollama, lmstudio");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AuthStatusCommandTest, VerifyAgainstTheFakeProvider) {
    cli::setVerificationBaseURLForTesting(server.baseURL());
    store("ZAI_API_KEY", "zai-key-0123456789abcdef");
    struct Case {
        testing::ModelsReply reply;
        std::string line;
    };
    const std::vector<Case> cases{
        {testing::ModelsReply::listing({"glm-4.7", "glm-5"}), "zai: stored (file); verification: verified"},
        {testing::ModelsReply::json("{}", 401),
         "zai: stored (file); verification: rejected - Upstream rejected the stored credential (HTTP 401)."},
        {testing::ModelsReply::json("{}", 500),
         "zai: stored (file); verification: upstream_error - Upstream model verification failed (HTTP 500)."},
        {testing::ModelsReply::json(R"({"models":[]})"),
         "zai: stored (file); verification: invalid_response - Upstream returned an invalid models response."},
    };
    for (const auto& c : cases) {
        server.setReply(c.reply);
        auto result = authStatus({"--provider", "zai", "--verify"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.line + "\n");
        EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer zai-key-0123456789abcdef");
    }

    server.setReply(testing::ModelsReply::listing({"glm-4.7", "glm-5"}));
    auto verified = authStatus({"--provider", "zai", "--verify", "--json"});
    auto data = json::parse(verified.out).at("data").as_object();
    EXPECT_EQ(data.at("verified").as_bool(), true);
    EXPECT_EQ(data.at("verification_status").as_string(), "verified");
    EXPECT_EQ(data.at("model_count").as_int64(), 2);
    EXPECT_FALSE(data.contains("verification_error"));
    EXPECT_EQ(verified.out.find("zai-key"), std::string::npos);

    // The MiniMax fallback list is no proof that the key works.
    store("MINIMAX_API_KEY", "mm-key");
    server.setReply(testing::ModelsReply::json("{}", 404));
    EXPECT_EQ(authStatus({"--provider", "minimax", "--verify"}).out,
              "minimax: stored (file); verification: upstream_error - Upstream model verification failed (HTTP 404).\n");
}

TEST_F(AuthStatusCommandTest, UnreadableStoreIsE044) {
    std::filesystem::create_directories(home.secretsDir());
    files::writeAtomically(home.secretsDir() / "secrets.json", "this is not a secrets file");
    auto single = authStatus({"--provider", "openai"});
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(single.out, "");
    EXPECT_EQ(single.err.rfind("Error [E044]: Failed to read auth status for provider openai: ", 0), 0u) << single.err;
    EXPECT_NE(single.err.find("\n  Hint: Verify secrets store accessibility and retry.\n"), std::string::npos);

    auto table = authStatus({"--json"});
    EXPECT_EQ(table.status, 1);
    auto error = json::parse(table.out).at("error").as_object();
    EXPECT_EQ(error.at("code").as_string(), "E044");
    EXPECT_EQ(std::string(error.at("message").as_string()).rfind("Failed to read auth status for provider zai: ", 0), 0u);
    EXPECT_EQ(json::parse(table.out).at("command").as_string(), "auth status");
}

}  // namespace
}  // namespace corvane
