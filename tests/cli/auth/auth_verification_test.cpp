/*
 * Tests how credential checks against an upstream models endpoint turn into reported outcomes. The
 * first test feeds ready-made fetch results to AuthVerificationSupport::outcome with no network.
 * The later tests call verifyCredential end to end, against a fake models server and a file
 * secrets store under a temporary home. Their fixture points verification at the server and clears
 * it again afterwards. Outcomes compare as four fields: status, whether the key counts as
 * verified, an optional model count and an optional error message.
 */
#include "cli/commands/auth/auth_verification.hpp"

#include <gtest/gtest.h>

#include "core/secrets/file_secrets_provider.hpp"
#include "support/fake_models_server.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using cli::AuthVerificationOutcome;
using cli::ModelFetchResult;
using cli::OtherFetchError;
using ModelDiscovery::Error;
using ModelDiscovery::Listing;

// Every table row calls outcome as miniMax with a stored key, so only the fetch result picks the
// row. For example, a listing of three names with no fallback gives "verified", true and a count
// of 3.
TEST(AuthVerificationSupport, OutcomeMapping) {
    struct Case {
        ModelFetchResult result;
        AuthVerificationOutcome outcome;
    };
    const std::vector<Case> cases{
        {Listing{{"a", "b", "c"}, std::nullopt}, {"verified", true, 3, std::nullopt}},
        {Error::httpError(401),
         {"rejected", false, std::nullopt, "Upstream rejected the stored credential (HTTP 401)."}},
        {Error::httpError(403),
         {"rejected", false, std::nullopt, "Upstream rejected the stored credential (HTTP 403)."}},
        {Error::httpError(500),
         {"upstream_error", false, std::nullopt, "Upstream model verification failed (HTTP 500)."}},
        {Error::networkError("timed out"), {"unreachable", false, std::nullopt, "Could not reach upstream: timed out"}},
        {Error::invalidJSON(),
         {"invalid_response", false, std::nullopt, "Upstream returned an invalid models response."}},
        {OtherFetchError{"bad bytes"},
         {"unreachable", false, std::nullopt, "Could not verify upstream credential: bad bytes"}},
        // The built-in MiniMax list never counts as a verified key.
        {Listing{{"MiniMax-M2"}, ModelDiscovery::Fallback{404, false}},
         {"upstream_error", false, std::nullopt, "Upstream model verification failed (HTTP 404)."}},
        {Listing{{"MiniMax-M2"}, ModelDiscovery::Fallback{200, true}},
         {"invalid_response", false, std::nullopt, "Upstream returned an invalid models response."}},
    };
    // On failure the extra stream names the expected status and message, or an empty string when
    // there is none, so the failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(cli::AuthVerificationSupport::outcome(UpstreamProvider::miniMax, true, c.result), c.outcome)
            << c.outcome.status << " " << c.outcome.error.value_or("");
    }
    // With no stored key the fetch result is ignored. z.ai reports missing_key, while omlx, whose
    // key is optional, reports not_required and still counts as verified.
    EXPECT_EQ(cli::AuthVerificationSupport::outcome(UpstreamProvider::zAI, false, Listing{}),
              (AuthVerificationOutcome{"missing_key", false, std::nullopt, "No API key is stored for z.ai."}));
    EXPECT_EQ(cli::AuthVerificationSupport::outcome(UpstreamProvider::omlx, false, Listing{}),
              (AuthVerificationOutcome{"not_required", true, std::nullopt, std::nullopt}));
}

// Members are built in declaration order, so home exists before store reads home.secretsDir().
// Clearing both key variables keeps the host's own environment from overriding the stored key.
class VerifyCredentialTest : public ::testing::Test {
protected:
    VerifyCredentialTest() : store(home.secretsDir()) {
        home.setEnv("ZAI_API_KEY", std::nullopt);
        home.setEnv("OMLX_API_KEY", std::nullopt);
        // Sends every verification request to the fake server. The destructor passes std::nullopt
        // so later tests are not redirected.
        cli::setVerificationBaseURLForTesting(server.baseURL());
    }
    ~VerifyCredentialTest() override { cli::setVerificationBaseURLForTesting(std::nullopt); }

    testing::TempHome home;
    testing::FakeModelsServer server;
    FileSecretsProvider store;
};

TEST_F(VerifyCredentialTest, StoredKeyIsSentAndTheEnvironmentWins) {
    server.setReply(testing::ModelsReply::listing({"glm-4.7", "glm-5"}));
    store.set("ZAI_API_KEY", "stored-key");
    auto outcome = cli::verifyCredential(UpstreamProvider::zAI, "ZAI_API_KEY", true, store);
    EXPECT_EQ(outcome, (AuthVerificationOutcome{"verified", true, 2, std::nullopt}));
    // The last request the server recorded shows which key went out as the bearer token.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer stored-key");

    // With the variable set, the same call sends its value instead of the stored key.
    home.setEnv("ZAI_API_KEY", "environment-key");
    cli::verifyCredential(UpstreamProvider::zAI, "ZAI_API_KEY", true, store);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer environment-key");

    // A set but empty variable is no key at all.
    home.setEnv("ZAI_API_KEY", "");
    // The store still holds "stored-key", yet the result is missing_key, so an empty variable does
    // not fall back to the store.
    EXPECT_EQ(cli::verifyCredential(UpstreamProvider::zAI, "ZAI_API_KEY", true, store).status, "missing_key");
    home.setEnv("OMLX_API_KEY", "");
    store.set("OMLX_API_KEY", "x");
    // An empty OMLX variable plus a stored "x" still gives not_required.
    EXPECT_EQ(cli::verifyCredential(UpstreamProvider::omlx, "OMLX_API_KEY", true, store).status, "not_required");
    // Only the two calls above that reached a key sent a request. The missing_key and not_required
    // calls sent none.
    EXPECT_EQ(server.requestCount(), 2u);
}

// Passing false for the stored flag makes the call report missing_key before any request, even
// though the environment holds a key.
TEST_F(VerifyCredentialTest, NothingStoredMeansNoRequestEvenWithAnEnvironmentKey) {
    home.setEnv("ZAI_API_KEY", "environment-key");
    auto outcome = cli::verifyCredential(UpstreamProvider::zAI, "ZAI_API_KEY", false, store);
    EXPECT_EQ(outcome.status, "missing_key");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(VerifyCredentialTest, FailuresBecomeOutcomes) {
    store.set("ZAI_API_KEY", "k");
    struct Case {
        testing::ModelsReply reply;
        std::string status;
    };
    // Each reply, with its HTTP status, maps to one outcome status. 401 is rejected and 500 is
    // upstream_error. A 200 whose "data" is not a list is invalid_response, a non-JSON body is
    // unreachable, and a redirect reply is upstream_error.
    for (const auto& c : std::vector<Case>{{testing::ModelsReply::json("{}", 401), "rejected"},
                                           {testing::ModelsReply::json("{}", 500), "upstream_error"},
                                           {testing::ModelsReply::json(R"({"data":{}})"), "invalid_response"},
                                           {testing::ModelsReply::json("<html>"), "unreachable"},
                                           {testing::ModelsReply::redirect("http://127.0.0.1:1/"), "upstream_error"}}) {
        server.setReply(c.reply);
        EXPECT_EQ(cli::verifyCredential(UpstreamProvider::zAI, "ZAI_API_KEY", true, store).status, c.status)
            << c.reply.body;
    }
    // For miniMax a 404 yields its built-in model list with a fallback marker. As in the first
    // test's table, that is upstream_error, not verified.
    server.setReply(testing::ModelsReply::json("{}", 404));
    store.set("MINIMAX_API_KEY", "k");
    auto fallback = cli::verifyCredential(UpstreamProvider::miniMax, "MINIMAX_API_KEY", true, store);
    EXPECT_EQ(fallback.status, "upstream_error");
    EXPECT_FALSE(fallback.verified);
    // modelCount is an optional, so EXPECT_FALSE checks that no count was reported.
    EXPECT_FALSE(fallback.modelCount);
}

}  // namespace
}  // namespace corvane
