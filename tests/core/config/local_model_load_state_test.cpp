/*
 * Tests for the local model load state. `summary` writes a status sentence with thousands
 * separators, and `LMStudioModelState` builds the LM Studio models URL from a base URL and parses
 * its listing into states keyed by id.
 */
#include "core/config/local_model_load_state.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(LocalModelLoadStateTest, Summaries) {
    // The model maximum is only mentioned alongside a loaded context length, so here the 8192 is
    // not shown.
    EXPECT_EQ((LocalModelLoadState{"m", true, std::nullopt, 8192}).summary("LM Studio"), "Loaded.");
    EXPECT_EQ((LocalModelLoadState{"m", true, 131072, std::nullopt}).summary("LM Studio"),
              "Loaded with a 131,072-token context.");
    EXPECT_EQ((LocalModelLoadState{"m", true, 4096, 1048576}).summary("LM Studio"),
              "Loaded with a 4,096-token context (model maximum 1,048,576).");
    // When the model is not loaded, any lengths are ignored and the sentence names the provider
    // passed in, twice.
    EXPECT_EQ((LocalModelLoadState{"m", false, std::nullopt, 999}).summary("LM Studio"),
              "Not loaded in LM Studio. The first request will load it with LM Studio's default context length, "
              "which may be too small; load it there with the context you need.");
}

TEST(LocalModelLoadStateTest, ModelsURL) {
    // Only scheme, userinfo, host and port are kept. The path, query and fragment are replaced by
    // "/api/v0/models".
    EXPECT_EQ(LMStudioModelState::modelsURL("http://localhost:1234/v1"), "http://localhost:1234/api/v0/models");
    EXPECT_EQ(LMStudioModelState::modelsURL("https://user:pw@host.test:99/v1/x?q=1#frag"),
              "https://user:pw@host.test:99/api/v0/models");
    // Inputs without both a scheme and a host, or with a file scheme, give no URL.
    EXPECT_FALSE(LMStudioModelState::modelsURL("localhost:1234/v1"));
    EXPECT_FALSE(LMStudioModelState::modelsURL("/v1"));
    EXPECT_FALSE(LMStudioModelState::modelsURL("file:///v1"));
    EXPECT_FALSE(LMStudioModelState::modelsURL(""));
}

TEST(LocalModelLoadStateTest, ParseSkipsWhatItCannotUse) {
    const auto states = LMStudioModelState::parse(R"({"data":[
        {"id":"a","state":"loaded","loaded_context_length":131072,"max_context_length":262144},
        {"id":"b","state":"not-loaded","loaded_context_length":4096,"max_context_length":8192.0},
        {"id":"","state":"loaded"},
        {"id":"c"},
        {"id":"d","state":"loading"},
        {"id":"e","state":"loaded","loaded_context_length":"big"},
        {"id":"a","state":"loaded"}
    ]})");
    // The three kept entries are "a", "b" and "e". An empty id, a missing state and the unknown
    // state "loading" are skipped.
    ASSERT_EQ(states.size(), 3u);
    // The duplicate "a" replaces the first one completely, so its lengths are lost rather than
    // merged.
    EXPECT_EQ(states.at("a"), (LocalModelLoadState{"a", true, std::nullopt, std::nullopt})) << "the later entry wins";
    // 8192.0 counts as an integer maximum. The loaded length is dropped because the model is not
    // loaded.
    EXPECT_EQ(states.at("b"), (LocalModelLoadState{"b", false, std::nullopt, 8192}));
    // A non-numeric length becomes nullopt, but the entry itself is kept.
    EXPECT_EQ(states.at("e"), (LocalModelLoadState{"e", true, std::nullopt, std::nullopt}));

    EXPECT_TRUE(LMStudioModelState::parse(R"({"data":[7]})").empty());
    // A single non-object entry discards the whole listing, including the valid entries before it.
    EXPECT_TRUE(LMStudioModelState::parse(R"({"data":[{"id":"a","state":"loaded"},7]})").empty());
    EXPECT_TRUE(LMStudioModelState::parse(R"({"data":{}})").empty());
    EXPECT_TRUE(LMStudioModelState::parse("[]").empty());
    EXPECT_TRUE(LMStudioModelState::parse("{").empty());
    // 1e300 does not fit an integer length, so it is read as absent rather than clamped.
    EXPECT_TRUE(LMStudioModelState::parse(R"({"data":[{"id":"x","state":"loaded","loaded_context_length":1e300}]})")
                    .at("x")
                    .loadedContextLength == std::nullopt);
}

}  // namespace
}  // namespace corvane
