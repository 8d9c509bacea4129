/*
 * Drives ModelDiscovery against a local FakeModelsServer: base URL normalization, the GET request
 * it sends, how status codes, redirects, oversized or malformed bodies and unreachable hosts map
 * to Error kinds, the fixed fallback list one provider family gets, and parsing of listing
 * metadata into UpstreamModel values. A successful fetchModels stores the listing through
 * ModelCatalogStore under the same base URL, while failures and fallbacks leave any stored
 * snapshot byte for byte as it was. Each fixture test gets its own TempHome and server.
 */
#include "core/format/json.hpp"
#include "core/models/model_catalog_store.hpp"
#include "core/models/model_discovery.hpp"
#include "core/platform/files.hpp"
#include "support/fake_models_server.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using ModelDiscovery::Error;
using testing::FakeModelsServer;
using testing::ModelsReply;

// The fixed list the fallback provider family returns in place of a listing, compared exactly,
// order included.
const std::vector<std::string> miniMaxFallback{"MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5",
                                               "MiniMax-M2.5-highspeed", "MiniMax-M2.1", "MiniMax-M2.1-highspeed",
                                               "MiniMax-M2"};

class ModelDiscoveryTest : public ::testing::Test {
protected:
    testing::TempHome home;
    FakeModelsServer server;

    // Reads what discovery stored under this fake server's base URL, keyed by the provider's raw
    // value.
    std::optional<ModelCatalogStore::Snapshot> snapshot(UpstreamProvider provider) {
        return ModelCatalogStore::load(provider.rawValue(), server.baseURL());
    }
    std::filesystem::path snapshotPath(UpstreamProvider provider) {
        return ModelCatalogStore::path(provider.rawValue(), server.baseURL());
    }
    // Runs fetchModels and returns the Error it throws; if the call succeeds it records a test
    // failure and returns Error::invalidJSON() so the caller's checks still run.
    Error expectDiscoveryError(UpstreamProvider provider, std::optional<std::string> key = std::nullopt) {
        try {
            ModelDiscovery::fetchModels(provider, server.baseURL(), key);
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "listing succeeded";
        return Error::invalidJSON();
    }
};

TEST(ModelDiscoveryBaseURL, NormalisesTrailingSlashesAndOneModelsSegment) {
    struct Case {
        std::string in, out;
    };
    // Trailing slashes are cut first, then one trailing models segment, and nothing more:
    // "/models//" becomes the bare host, "//models" keeps one slash, a doubled segment loses only
    // one, and spaces are left alone.
    for (const auto& c : std::vector<Case>{{"http://h:1/v1", "http://h:1/v1"},
                                           {"http://h:1/v1/", "http://h:1/v1"},
                                           {"http://h:1/v1/models", "http://h:1/v1"},
                                           {"http://h:1/v1/models/", "http://h:1/v1"},
                                           {"http://h:1/v1/models/models", "http://h:1/v1/models"},
                                           {"http://h:1/models//", "http://h:1"},
                                           {"http://h:1//models", "http://h:1/"},
                                           {" http://h:1/v1 ", " http://h:1/v1 "}}) {
        EXPECT_EQ(ModelDiscovery::normalizeDiscoveryBaseURL(c.in), c.out) << c.in;
    }
}

TEST(ModelDiscoveryErrors, TextualForms) {
    // text() gives a fixed printable form of each kind, with the status code or the description in
    // parentheses.
    EXPECT_EQ(Error::httpError(404).text(), "httpError(statusCode: 404)");
    EXPECT_EQ(Error::networkError("response too large").text(), "networkError(response too large)");
    EXPECT_EQ(Error::invalidJSON().text(), "invalidJSON");
}

TEST_F(ModelDiscoveryTest, EveryBaseURLFormAsksTheSameEndpointAndStoresUnderIt) {
    server.setReply(ModelsReply::listing({"b", "a", "b"}));
    const std::string base = server.baseURL();
    // All four spellings reach the same endpoint; the ids come back sorted with the duplicate
    // kept.
    for (const std::string& url : {base, base + "/", base + "/models", base + "/models/"}) {
        EXPECT_EQ(ModelDiscovery::fetchModels(UpstreamProvider::ollama, url, std::nullopt),
                  (std::vector<std::string>{"a", "b", "b"}));
    }
    ASSERT_EQ(server.requestCount(), 4u);
    // With no key, none of these three headers is sent.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/v1/models");
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("X-Title"));
        EXPECT_FALSE(request.header("Accept-Encoding"));
    }
    auto stored = snapshot(UpstreamProvider::ollama);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->models.size(), 3u);
}

TEST_F(ModelDiscoveryTest, DoubledModelsSegmentLosesOnlyOne) {
    server.setReply(ModelsReply::listing({"a"}));
    ModelDiscovery::fetchModels(UpstreamProvider::ollama, server.baseURL() + "/models/models", std::nullopt);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/models/models");
}

TEST_F(ModelDiscoveryTest, KeyIsSentAsGivenAndEmptyKeySendsNothing) {
    server.setReply(ModelsReply::listing({"a"}));
    ModelDiscovery::fetchModels(UpstreamProvider::openAI, server.baseURL(), std::string(" sk-1"));
    ModelDiscovery::fetchModels(UpstreamProvider::openAI, server.baseURL(), std::string());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The key follows "Bearer " untrimmed, so its leading space doubles the gap, and an empty key
    // sends no header at all.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer  sk-1");
    EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST_F(ModelDiscoveryTest, KeyWithControlCharactersIsNeverSent) {
    server.setReply(ModelsReply::listing({"a"}));
    for (const std::string key : {std::string("sk\r\nX-Injected: 1"), std::string("sk\tkey"),
                                  std::string("sk\x7fkey"), std::string("sk\u0085key")}) {
        auto error = expectDiscoveryError(UpstreamProvider::openAI, key);
        EXPECT_EQ(error.kind(), Error::Kind::networkError);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ModelDiscoveryTest, RedirectIsAnHttpErrorAndIsNotFollowed) {
    // The redirect target is on the same server, yet it is not followed: exactly one request, a
    // 301 error, and no snapshot saved.
    server.setReply(ModelsReply::redirect(server.baseURL() + "/elsewhere"));
    auto error = expectDiscoveryError(UpstreamProvider::ollama);
    EXPECT_EQ(error.kind(), Error::Kind::httpError);
    EXPECT_EQ(error.text(), "httpError(statusCode: 301)");
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(snapshot(UpstreamProvider::ollama));
}

TEST_F(ModelDiscoveryTest, EachListingAsksAgainAndReplacesTheSnapshot) {
    server.setReply(ModelsReply::listing({"first"}));
    ModelDiscovery::fetchModels(UpstreamProvider::ollama, server.baseURL(), std::nullopt);
    auto before = snapshot(UpstreamProvider::ollama);
    server.setReply(ModelsReply::listing({"second", "third"}));
    EXPECT_EQ(ModelDiscovery::fetchModels(UpstreamProvider::ollama, server.baseURL(), std::nullopt),
              (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(server.requestCount(), 2u);
    auto after = snapshot(UpstreamProvider::ollama);
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->models.size(), 2u);
    EXPECT_EQ(after->models[0].id, "second");
    // A second listing asks the server again and overwrites the snapshot rather than merging into
    // it.
    EXPECT_GE(after->fetchedAt, before->fetchedAt);
}

TEST_F(ModelDiscoveryTest, HttpFailuresAndTheMiniMaxFallback) {
    server.setReply(ModelsReply::json(R"({"error":"nope"})", 404));
    EXPECT_EQ(expectDiscoveryError(UpstreamProvider::openAI).statusCode(), 404);

    // An existing MiniMax snapshot stays as it was when the fallback answers.
    ModelCatalogStore::save({UpstreamModel::idOnly("kept")}, "minimax", server.baseURL(), dates::now());
    const auto original = testing::fileBytes(snapshotPath(UpstreamProvider::miniMax));
    // For the fallback provider, 404, 405, 410 and 501 give the fixed list and report the status
    // without writing its snapshot; 500 still fails, and another provider fails on 404.
    for (int status : {404, 405, 410, 501}) {
        server.setReply(ModelsReply::json("{}", status));
        auto listing = ModelDiscovery::fetchListing(UpstreamProvider::miniMax, server.baseURL(), std::string("k"));
        EXPECT_EQ(listing.ids, miniMaxFallback) << status;
        ASSERT_TRUE(listing.fallback);
        EXPECT_EQ(listing.fallback->statusCode, status);
    }
    EXPECT_EQ(testing::fileBytes(snapshotPath(UpstreamProvider::miniMax)), original);

    server.setReply(ModelsReply::json("{}", 500));
    EXPECT_EQ(expectDiscoveryError(UpstreamProvider::miniMax).statusCode(), 500);
    server.setReply(ModelsReply::json("{}", 404));
    EXPECT_EQ(expectDiscoveryError(UpstreamProvider::lmStudio).statusCode(), 404);
}

TEST_F(ModelDiscoveryTest, MiniMaxWithoutDataFallsBackButNotJsonFails) {
    // A JSON body with no data array also falls back, flagged as missing listing and not stored; a
    // body that is not JSON throws json::ParseError instead.
    server.setReply(ModelsReply::json(R"({"object":"list"})"));
    auto listing = ModelDiscovery::fetchListing(UpstreamProvider::miniMaxCN, server.baseURL(), std::nullopt);
    EXPECT_EQ(listing.ids, miniMaxFallback);
    ASSERT_TRUE(listing.fallback);
    EXPECT_TRUE(listing.fallback->missingListing);
    EXPECT_FALSE(snapshot(UpstreamProvider::miniMaxCN));

    server.setReply(ModelsReply::json("<html>busy</html>"));
    EXPECT_THROW(ModelDiscovery::fetchModels(UpstreamProvider::miniMax, server.baseURL(), std::nullopt),
                 json::ParseError);
}

TEST_F(ModelDiscoveryTest, MiniMaxEmbeddedErrorBecomesItsHttpStatus) {
    // An error object in the body becomes an HTTP error; the test expects body code 1004 to map to
    // status 401, with nothing stored.
    server.setReply(ModelsReply::json(R"({"base_resp":{"status_code":1004,"status_msg":"invalid api key"}})"));
    EXPECT_EQ(expectDiscoveryError(UpstreamProvider::miniMax).text(), "httpError(statusCode: 401)");
    EXPECT_FALSE(snapshot(UpstreamProvider::miniMax));
}

TEST_F(ModelDiscoveryTest, EmptyListingIsStoredToo) {
    // An empty data array is a valid listing: it returns no ids and still writes an empty
    // snapshot.
    server.setReply(ModelsReply::json(R"({"data":[]})"));
    EXPECT_TRUE(ModelDiscovery::fetchModels(UpstreamProvider::ollama, server.baseURL(), std::nullopt).empty());
    auto stored = snapshot(UpstreamProvider::ollama);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->models.empty());
}

TEST_F(ModelDiscoveryTest, MetaKeepsOnlyItsChatModels) {
    // For this provider only some ids are kept, here two of three, and the snapshot holds the same
    // two.
    server.setReply(ModelsReply::listing({"muse-spark-1", "llama-4", "muse-wonder-2"}));
    EXPECT_EQ(ModelDiscovery::fetchModels(UpstreamProvider::meta, server.baseURL(), std::string("k")),
              (std::vector<std::string>{"muse-spark-1", "muse-wonder-2"}));
    EXPECT_EQ(snapshot(UpstreamProvider::meta)->models.size(), 2u);
}

TEST_F(ModelDiscoveryTest, BadListingsFailWithoutTouchingTheCatalogue) {
    ModelCatalogStore::save({UpstreamModel::idOnly("kept")}, "ollama", server.baseURL(), dates::now());
    const auto original = testing::fileBytes(snapshotPath(UpstreamProvider::ollama));
    struct Case {
        std::string body;
        bool parseError;
    };
    // Text that does not parse surfaces as json::ParseError, while parsable JSON of the wrong
    // shape (no data, data as an object, a non-object entry, a top-level array) is invalidJSON;
    // the stored file stays unchanged in every case.
    for (const auto& c : std::vector<Case>{{"not json", true},
                                           {R"({"data":[)", true},
                                           {R"({"object":"list"})", false},
                                           {R"({"data":{"id":"a"}})", false},
                                           {R"({"data":[{"id":"a"},"b"]})", false},
                                           {R"([{"id":"a"}])", false}}) {
        server.setReply(ModelsReply::json(c.body));
        if (c.parseError) {
            EXPECT_THROW(ModelDiscovery::fetchModels(UpstreamProvider::ollama, server.baseURL(), std::nullopt),
                         json::ParseError)
                << c.body;
        } else {
            EXPECT_EQ(expectDiscoveryError(UpstreamProvider::ollama).kind(), Error::Kind::invalidJSON) << c.body;
        }
    }
    EXPECT_EQ(testing::fileBytes(snapshotPath(UpstreamProvider::ollama)), original);
}

TEST_F(ModelDiscoveryTest, BodyOverTheCapIsANetworkErrorAndKeepsTheSnapshot) {
    ModelCatalogStore::save({UpstreamModel::idOnly("kept")}, "ollama", server.baseURL(), dates::now());
    const auto original = testing::fileBytes(snapshotPath(UpstreamProvider::ollama));
    // The id alone is maxListingBytes long, so the whole body is over the cap and must fail before
    // anything is stored.
    std::string body = R"({"data":[{"id":")" + std::string(ModelDiscovery::maxListingBytes, 'x') + R"("}]})";
    server.setReply(ModelsReply::json(body));
    auto error = expectDiscoveryError(UpstreamProvider::ollama);
    EXPECT_EQ(error.text(), "networkError(response too large)");
    EXPECT_EQ(testing::fileBytes(snapshotPath(UpstreamProvider::ollama)), original);
}

TEST_F(ModelDiscoveryTest, UnreachableServerIsANetworkError) {
    std::string deadURL;
    {
        // The server is destroyed at the end of this block, so nothing serves its address
        // afterwards.
        FakeModelsServer gone;
        deadURL = gone.baseURL();
    }
    try {
        ModelDiscovery::fetchModels(UpstreamProvider::ollama, deadURL, std::nullopt);
        FAIL() << "listing succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::networkError);
        // The description is not empty and is exactly what text() wraps.
        EXPECT_FALSE(error.description().empty());
        EXPECT_EQ(error.text(), "networkError(" + error.description() + ")");
    }
}

TEST_F(ModelDiscoveryTest, UnusableBaseURLIsInvalidJSON) {
    // URLs that cannot be used are reported as invalidJSON, not as a network error.
    for (const char* url : {"", "::::", "no scheme here"}) {
        try {
            ModelDiscovery::fetchModels(UpstreamProvider::ollama, url, std::nullopt);
            ADD_FAILURE() << url;
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::invalidJSON) << url;
        }
    }
}

TEST(ModelDiscoveryParse, PricesBecomeUSDPerMillionTokens) {
    // Prices arrive per token, as numbers or numeric strings, and are scaled by a million:
    // "0.000003" becomes 3.0 and a cache read of "0.0000001" becomes 0.1.
    auto models = ModelDiscovery::parseModelMetadata(R"({"data":[
      {"id":"priced","name":"Priced","context_length":131072.0,
       "pricing":{"prompt":"0.000003","completion":0.000015},
       "architecture":{"input_modalities":["text","image"],"output_modalities":["text"]},
       "top_provider":{"max_completion_tokens":8192},"supported_parameters":["tools","tools","temperature"]},
      {"id":"cached","pricing":{"prompt":"0.000001","input_cache_read":"0.0000001","input_cache_write":"0.000002"}},
      {"id":"cache-only","pricing":{"prompt":-1,"input_cache_read":0}},
      {"id":"junk","pricing":{"prompt":"abc","completion":"inf","input_cache_read":"nan"},"context_length":"big",
       "architecture":"text","top_provider":[],"supported_parameters":"tools","name":5},
      {"id":"absurd","pricing":{"prompt":1e305,"completion":"1e308","input_cache_write":"-0.5"}},
      {"id":7},{"name":"no id"}
    ]})");
    // Entries without a string id are dropped, leaving 5 of 7, sorted by id.
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[0].id, "absurd");
    // Prices whose scaled result would overflow, such as 1e305 times a million, and negative
    // prices are dropped rather than kept.
    EXPECT_FALSE(models[0].promptPricePer1M);
    EXPECT_FALSE(models[0].completionPricePer1M);
    EXPECT_FALSE(models[0].promptCacheWritePricePer1M);

    const auto& cacheOnly = models[1];
    EXPECT_EQ(cacheOnly.id, "cache-only");
    EXPECT_FALSE(cacheOnly.promptPricePer1M);
    // A cache-read price of 0 is kept, but the negative prompt price is dropped, and with no
    // prompt price there is no cache-miss price either.
    EXPECT_EQ(cacheOnly.promptCacheHitPricePer1M, 0.0);
    EXPECT_FALSE(cacheOnly.promptCacheMissPricePer1M);

    const auto& cached = models[2];
    EXPECT_DOUBLE_EQ(*cached.promptPricePer1M, 1.0);
    EXPECT_DOUBLE_EQ(*cached.promptCacheHitPricePer1M, 0.1);
    // The cache-miss price equals the prompt price, 1.0 here.
    EXPECT_DOUBLE_EQ(*cached.promptCacheMissPricePer1M, 1.0);
    EXPECT_DOUBLE_EQ(*cached.promptCacheWritePricePer1M, 2.0);

    const auto& junk = models[3];
    // Unparsable prices and fields of the wrong type are ignored one by one, leaving only the id.
    EXPECT_EQ(junk, UpstreamModel::idOnly("junk"));

    const auto& priced = models[4];
    EXPECT_EQ(priced.displayName, "Priced");
    // A context length of 131072.0 is accepted as the integer 131072, and the duplicated parameter
    // collapses in the set.
    EXPECT_EQ(priced.contextLength, 131072);
    EXPECT_DOUBLE_EQ(*priced.promptPricePer1M, 3.0);
    EXPECT_DOUBLE_EQ(*priced.completionPricePer1M, 15.0);
    EXPECT_FALSE(priced.promptCacheHitPricePer1M);
    EXPECT_FALSE(priced.promptCacheMissPricePer1M);
    EXPECT_EQ(priced.inputModalities, (std::vector<std::string>{"text", "image"}));
    EXPECT_EQ(priced.maximumOutputTokens, 8192);
    EXPECT_EQ(priced.supportedParameters, (std::set<std::string>{"temperature", "tools"}));
    EXPECT_FALSE(priced.lab);
    EXPECT_FALSE(priced.catalogAddedAt);
}

TEST(ModelDiscoveryParse, IdsAreSortedByteWiseAndStable) {
    auto models = ModelDiscovery::parseModelMetadata(
        R"({"data":[{"id":"b","name":"first b"},{"id":"B"},{"id":"a"},{"id":"b","name":"second b"},{"id":""}]})");
    std::vector<std::string> ids;
    for (const auto& model : models) ids.push_back(model.id);
    // Ordering is by bytes, so the empty id comes first and "B" (0x42) precedes "a" (0x61); equal
    // ids keep their input order, as the display names show.
    EXPECT_EQ(ids, (std::vector<std::string>{"", "B", "a", "b", "b"}));
    EXPECT_EQ(models[3].displayName, "first b");
    EXPECT_EQ(models[4].displayName, "second b");
    // parseModelIDs throws Error on text that is not JSON.
    EXPECT_THROW(ModelDiscovery::parseModelIDs("nope"), Error);
}

TEST(ModelDiscoveryFilters, ExactoAndVerified) {
    // Each id becomes its base plus ":exacto" and duplicates collapse, so both "a" and "a:exacto"
    // map to "a:exacto".
    EXPECT_EQ(ModelDiscovery::filterExacto({"a", "a:exacto", "b", "a"}),
              (std::vector<std::string>{"a:exacto", "b:exacto"}));
    VerifiedModels verified({{"gpt-5", std::nullopt}});
    // Verification matches the base id case-sensitively, keeps suffixed forms and duplicates, and
    // drops unlisted ids.
    EXPECT_EQ(ModelDiscovery::filterVerified({"gpt-5", "x", "gpt-5:exacto", "gpt-5", "GPT-5"}, verified),
              (std::vector<std::string>{"gpt-5", "gpt-5:exacto", "gpt-5"}));
}

}  // namespace
}  // namespace corvane
