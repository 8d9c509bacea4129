/*
 * Checks ModelCatalogStore, which keeps one JSON snapshot of a model list per provider and
 * endpoint under the config directory: the file-name derivation, directory choice, the save and
 * load round trip, staleness, refusal of malformed files, and a model lookup that merges a
 * snapshot with built-in metadata. Tests that touch disk create their own TempHome.
 */
#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/models/model_catalog_store.hpp"
#include "core/platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane {
namespace {

namespace store = ModelCatalogStore;

TEST(ModelCatalogStore, FileNameIsTheDigestOfProviderAndTrimmedEndpoint) {
    testing::TempHome home;
    // The name is the hex SHA-256 of provider, newline and the endpoint with leading and trailing
    // slashes removed, plus ".json"; 64 hex digits and 5 suffix bytes give 69.
    const std::string expected = sha256Hex("ollama\nhttp://127.0.0.1:1234/v1") + ".json";
    EXPECT_EQ(store::fileName("ollama", "http://127.0.0.1:1234/v1"), expected);
    EXPECT_EQ(store::fileName("ollama", "http://127.0.0.1:1234/v1/"), expected);
    EXPECT_EQ(store::fileName("ollama", "/http://127.0.0.1:1234/v1//"), expected);
    EXPECT_NE(store::fileName("lmstudio", "http://127.0.0.1:1234/v1"), expected);
    EXPECT_EQ(expected.size(), 64u + 5u);
}

TEST(ModelCatalogStore, DirectoryFollowsTheConfigDirectory) {
    testing::TempHome home;
    // While the fixture's XDG_CONFIG_HOME is set the catalogs live under root()/config; once it is
    // unset they move to .config under the fixture's home directory.
    EXPECT_EQ(store::directory(), home.root() / "config" / "corvane" / "catalogs");
    home.setEnv("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(store::directory(), home.root() / "home" / ".config" / "corvane" / "catalogs");
}

TEST(ModelCatalogStore, SaveThenLoadRoundTripsAndCreatesAPrivateFolder) {
    testing::TempHome home;
    UpstreamModel model("m", 4096, 1.0, 2.0, std::nullopt, std::nullopt, std::nullopt, {"tools"});
    const auto fetchedAt = dates::fromSecondsSinceReferenceDate(800'000'000.25);
    store::save({model, UpstreamModel::idOnly("n")}, "ollama", "http://h/v1", fetchedAt);

    struct stat info {};
    ASSERT_EQ(::stat(store::directory().c_str(), &info), 0);
    // Saving creates the catalogs directory with owner-only permissions, 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The trailing slash still finds the file, since the name is built from the trimmed endpoint.
    auto loaded = store::load("ollama", "http://h/v1/");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->models, (std::vector<UpstreamModel>{model, UpstreamModel::idOnly("n")}));
    EXPECT_EQ(loaded->fetchedAt, fetchedAt);

    auto raw = json::parse(*testing::fileBytes(store::path("ollama", "http://h/v1")));
    // On disk fetchedAt is a JSON number and both saved models are present.
    EXPECT_TRUE(raw.at("fetchedAt").is_number());
    EXPECT_EQ(raw.at("models").as_array().size(), 2u);
}

TEST(ModelCatalogStore, Staleness) {
    const auto now = dates::fromSecondsSinceReferenceDate(1'000'000);
    auto snapshot = [&](double age) { return store::Snapshot{{}, dates::fromSecondsSinceReferenceDate(1'000'000 - age)}; };
    // A snapshot is stale only when older than 3600 seconds: exactly an hour is fresh, one second
    // more is stale, and a fetch time 50 seconds in the future is not stale.
    EXPECT_FALSE(snapshot(3600).isStale(now));
    EXPECT_TRUE(snapshot(3601).isStale(now));
    EXPECT_FALSE(snapshot(-50).isStale(now));
}

TEST(ModelCatalogStore, UnreadableFilesLoadAsNothing) {
    testing::TempHome home;
    EXPECT_FALSE(store::load("ollama", "http://h/v1"));
    files::createPrivateDirectories(store::directory());
    // Each file is refused: fetchedAt as a string, no models key, a model without an id, text that
    // is not JSON and a top-level array; an unknown extra key is tolerated.
    for (const char* text : {R"({"models":[],"fetchedAt":"2026-01-01T00:00:00Z"})", R"({"fetchedAt":1})",
                             R"({"models":[{"name":"no id"}],"fetchedAt":1})", "not json", R"([])"}) {
        files::writeAtomically(store::path("ollama", "http://h/v1"), text);
        EXPECT_FALSE(store::load("ollama", "http://h/v1")) << text;
    }
    files::writeAtomically(store::path("ollama", "http://h/v1"), R"({"models":[],"fetchedAt":1,"extra":true})");
    EXPECT_TRUE(store::load("ollama", "http://h/v1"));
}

TEST(ModelCatalogStore, LookupMatchesTheBaseIdAndKeepsTheRequestedId) {
    store::Snapshot snapshot{{UpstreamModel("m", 100, 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {})},
                             dates::now()};
    // A requested id with a suffix after a colon matches the snapshot entry for its base id and
    // keeps the requested id; the reverse does not match, and an unknown id with no snapshot gives
    // nothing.
    auto found = store::model("m:exacto", UpstreamProvider::openRouter, snapshot);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "m:exacto");
    EXPECT_EQ(found->contextLength, 100);

    store::Snapshot onlyExacto{{UpstreamModel::idOnly("m:exacto")}, dates::now()};
    EXPECT_FALSE(store::model("m", UpstreamProvider::openRouter, onlyExacto));
    EXPECT_FALSE(store::model("zzz", UpstreamProvider::openRouter, std::nullopt));
}

TEST(ModelCatalogStore, LookupCombinesCachedAndBuiltInMetadata) {
    UpstreamModel cached("deepseek-chat", std::nullopt, std::nullopt, 9.0, std::nullopt, std::nullopt, std::nullopt,
                         {"stream"}, "DeepSeek Chat");
    store::Snapshot snapshot{{cached}, dates::now()};
    auto found = store::model("deepseek-chat", UpstreamProvider::deepSeek, snapshot);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->contextLength, 1'000'000);      // built-in fills the gap
    EXPECT_EQ(found->completionPricePer1M, 9.0);     // the snapshot wins
    EXPECT_EQ(found->promptPricePer1M, 0.14);
    EXPECT_EQ(found->displayName, "DeepSeek Chat");
    // Supported parameters are the union of the snapshot's and the built-in ones, while
    // single-valued fields take the snapshot's value when it has one.
    EXPECT_EQ(found->supportedParameters,
              (std::set<std::string>{"stream", "tools", "tool_choice", "response_format"}));

    cached.contextLength = 64'000;
    auto withContext = store::model("deepseek-chat", UpstreamProvider::deepSeek, store::Snapshot{{cached}, dates::now()});
    EXPECT_EQ(withContext->contextLength, 64'000);

    // With no snapshot the built-in entry alone answers.
    auto builtInOnly = store::model("deepseek-chat", UpstreamProvider::deepSeek, std::nullopt);
    ASSERT_TRUE(builtInOnly);
    EXPECT_EQ(builtInOnly->promptPricePer1M, 0.14);
}

}  // namespace
}  // namespace corvane
