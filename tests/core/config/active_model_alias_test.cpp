/*
 * Tests for the model alias: `accepts` decides whether a requested model name may pass against an
 * allow-list and the route's active model, and `rewriteModel` swaps the alias in a JSON body for
 * that model. The helper below runs a body through `BodyDocument` the way the rewrite path does.
 */
#include "core/config/active_model_alias.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"
#include "core/format/body_document.hpp"

namespace corvane {
namespace {

// With an empty set, a non-alias name passes, but the alias never does, even with an empty active
// model. With a list, the alias passes only if the third argument is listed, and a plain name
// passes only if it is itself listed. Alias matching is case-sensitive, so "Corvane-Active" is
// judged as a plain name.
TEST(ActiveModelAliasTest, Accepts) {
    const std::set<std::string> none;
    const std::set<std::string> list{"model-a", "model-b"};
    EXPECT_FALSE(ActiveModelAlias::accepts("corvane-active", none, "model-a"));
    EXPECT_FALSE(ActiveModelAlias::accepts("corvane-active", none, ""));
    EXPECT_TRUE(ActiveModelAlias::accepts("corvane-active", list, "model-a"));
    EXPECT_FALSE(ActiveModelAlias::accepts("corvane-active", list, "model-c"));
    EXPECT_TRUE(ActiveModelAlias::accepts("anything", none, "model-a"));
    EXPECT_TRUE(ActiveModelAlias::accepts("model-b", list, "model-a"));
    EXPECT_FALSE(ActiveModelAlias::accepts("model-c", list, "model-a"));
    EXPECT_FALSE(ActiveModelAlias::accepts("Corvane-Active", list, "model-a")) << "not the alias, not listed";
}

// The body as the rewrite leaves it.
std::string rewriteJSONBody(const std::string& body, std::string_view activeModel) {
    BodyDocument document(body);
    ActiveModelAlias::rewriteModel(document, activeModel);
    // `take` is called on an rvalue, so the document is moved from and must not be used
    // afterwards.
    return std::move(document).take();
}

TEST(ActiveModelAliasTest, RewritesOnlyTheExactAliasInAnObject) {
    const std::string body = R"({"model":"corvane-active","messages":[{"role":"user","content":"a/b"}],"n":1.5})";
    // Both sides are parsed before comparing, so only content is checked, not key order or number
    // spelling such as 1.5.
    const auto rewritten = json::parse(rewriteJSONBody(body, "glm-4.7"));
    auto expected = json::parse(body);
    expected.as_object()["model"] = "glm-4.7";
    EXPECT_EQ(rewritten, expected);

    // A differently cased alias, a non-string model, a top-level array, invalid JSON, a body
    // without "model" and an empty body all come back byte for byte.
    for (const std::string& unchanged :
         {std::string(R"({"model":"Corvane-Active"})"), std::string(R"({"model":7})"), std::string(R"(["corvane-active"])"),
          std::string("not json"), std::string(R"({"messages":[]})"), std::string("")}) {
        EXPECT_EQ(rewriteJSONBody(unchanged, "glm-4.7"), unchanged);
    }
    EXPECT_EQ(rewriteJSONBody(body, ""), body) << "no route model: bytes unchanged";
}

}  // namespace
}  // namespace corvane
