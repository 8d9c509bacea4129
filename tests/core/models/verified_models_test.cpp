/*
 * Checks VerifiedModels: id membership, where its document URL comes from, fetching the list over
 * HTTP from a local fake server, and reading and writing cached copies on disk. fetchRemote gives
 * an empty list on any failure instead of throwing. loadCached reads the cache path first and
 * falls back to the bundled copy.
 */
#include "core/models/verified_models.hpp"
#include "core/platform/files.hpp"
#include "support/fake_models_server.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using testing::FakeModelsServer;
using testing::ModelsReply;

TEST(VerifiedModels, ContainsTreatsAnIdAndItsExactoVariantAlike) {
    // Matching is case-sensitive and ignores one ":exacto" suffix on either side, but a doubled
    // suffix does not match.
    VerifiedModels plain({{"gpt-5", std::nullopt}});
    EXPECT_TRUE(plain.contains("gpt-5"));
    EXPECT_TRUE(plain.contains("gpt-5:exacto"));
    EXPECT_FALSE(plain.contains("GPT-5"));
    EXPECT_FALSE(plain.contains("gpt-5:exacto:exacto"));
    VerifiedModels exacto(std::vector<VerifiedModelEntry>{{"gpt-5:exacto", "note"}});
    EXPECT_TRUE(exacto.contains("gpt-5"));
    EXPECT_FALSE(exacto.isEmpty());
    EXPECT_TRUE(VerifiedModels().isEmpty());
}

TEST(VerifiedModels, DocumentURLIsASetting) {
    testing::TempHome home;
    // Clearing the variable leaves only the build's default base.
    home.setEnv("CORVANE_VERIFIED_MODELS_BASE_URL", std::nullopt);
    // The build names no address unless its builder gives one.
    if (defaultVerifiedModelsBaseURL().empty()) {
        EXPECT_EQ(VerifiedModels::documentURL(), std::nullopt);
    } else {
        EXPECT_EQ(VerifiedModels::documentURL(),
                  std::string(defaultVerifiedModelsBaseURL()) + "/corvane/verified-models.json");
    }
    // The base's trailing slash is not doubled when the document path is joined.
    home.setEnv("CORVANE_VERIFIED_MODELS_BASE_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(VerifiedModels::documentURL(), "http://127.0.0.1:9/corvane/verified-models.json");
}

TEST(VerifiedModels, FetchRemoteReadsAnArrayAndFollowsRedirects) {
    FakeModelsServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/corvane/verified-models.json";
    // Unknown keys such as "extra" are ignored, and an entry without a note decodes with no note.
    server.setReply(ModelsReply::json(R"([{"id":"a","note":"fine","extra":1},{"id":"b"}])"));
    EXPECT_EQ(VerifiedModels::fetchRemote(url),
              (std::vector<VerifiedModelEntry>{{"a", "fine"}, {"b", std::nullopt}}));
    EXPECT_EQ(server.requests().back().target, "/corvane/verified-models.json");

    FakeModelsServer origin;
    // The 302 is followed to the first server, which still returns its two entries.
    origin.setReply(ModelsReply::redirect(url, 302));
    EXPECT_EQ(VerifiedModels::fetchRemote("http://127.0.0.1:" + std::to_string(origin.port()) + "/x").size(), 2u);
}

TEST(VerifiedModels, AnyFailureGivesTheEmptyList) {
    FakeModelsServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/corvane/verified-models.json";
    // A 404 status, an object instead of an array, an entry without an id, a body that is not JSON
    // and a non-object element each reject the whole list, even when other entries are valid.
    for (const auto& reply : {ModelsReply::json(R"([{"id":"a"}])", 404), ModelsReply::json(R"({"id":"a"})"),
                              ModelsReply::json(R"([{"id":"a"},{"note":"no id"}])"), ModelsReply::json("nope"),
                              ModelsReply::json(R"([{"id":"a"},"b"])")}) {
        server.setReply(reply);
        EXPECT_TRUE(VerifiedModels::fetchRemote(url).empty()) << reply.body;
    }
    // Nothing listens on port 1, and a file URL is not fetched; both give an empty list.
    EXPECT_TRUE(VerifiedModels::fetchRemote("http://127.0.0.1:1/none").empty());
    EXPECT_TRUE(VerifiedModels::fetchRemote("file:///etc/passwd").empty());
}

TEST(VerifiedModels, CachedCopies) {
    testing::TempHome home;
    const auto cache = home.root() / "cache.json";
    const auto bundle = home.root() / "bundle.json";
    VerifiedModels::saveCache({}, cache);
    VerifiedModels::saveCache({{"x", "n"}, {"y", std::nullopt}}, bundle);
    // Entries are written compactly, and an absent note is left out.
    EXPECT_EQ(*testing::fileBytes(bundle), R"([{"id":"x","note":"n"},{"id":"y"}])");
    // The cache holds an empty list, so the bundle's two entries are used.
    EXPECT_EQ(VerifiedModels::loadCached(cache, bundle).size(), 2u);
    // With no cache path and a missing bundle, the result is empty.
    EXPECT_TRUE(VerifiedModels::loadCached(std::nullopt, home.root() / "missing.json").empty());
    VerifiedModels::saveCache({{"z", std::nullopt}}, cache);
    // A non-empty cache wins over the bundle.
    EXPECT_EQ(VerifiedModels::loadCached(cache, bundle), (std::vector<VerifiedModelEntry>{{"z", std::nullopt}}));
    // A folder that does not exist is not created; the failure is ignored.
    VerifiedModels::saveCache({{"z", std::nullopt}}, home.root() / "absent" / "cache.json");
    EXPECT_FALSE(std::filesystem::exists(home.root() / "absent"));
}

}  // namespace
}  // namespace corvane
