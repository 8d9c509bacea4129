/*
 * Tests PromptCacheAdapter::mutate, which receives a request path, headers, a parsed body, a
 * provider, an optional model, a session ID and caching settings, and may add cache hints to the
 * body or the headers. Each run wraps the body in a BodyDocument, calls mutate, then moves the
 * document's final text into the result, so tests compare the body exactly as it would be sent.
 * The tests check a table of providers by route, modes that must leave everything alone, and each
 * provider's keys, headers and markers. They also check body shapes that are refused, and a seeded
 * random run requiring output that is either unchanged or parseable.
 */
#include "core/caching/prompt_cache_adapter.hpp"

#include "core/caching/prompt_cache_session_key.hpp"
#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <random>

namespace corvane {
namespace {

// A fixed session ID, so each test can recompute the expected keys with PromptCacheSessionKey.
const std::string session = "5b7c2f7e-1d2a-4c8e-9a51-0b7d4e3f2a10";
const std::string chatPath = "/chat/completions";
const std::string messagesPath = "/v1/messages";

// A translated chat-completions body and a passthrough Anthropic body, both unsorted and with a "/".
const std::string chatBody =
    R"({"model":"m-1","messages":[{"role":"user","content":"see a/b"}],"stream":false})";
const std::string anthropicBody =
    R"({"model":"m-1","max_tokens":64,"messages":[{"role":"user","content":"see a/b"}],"system":"be brief"})";
// Every unapplied case must return these headers unchanged and in the same order.
const PromptCacheHeaders clientHeaders{{"Content-Type", "application/json"}, {"X-Trace", "t-1"}};

// Dereferences the lookup without a check, so every ID passed here must be a known provider.
UpstreamProvider provider(const std::string& id) { return *UpstreamProvider::fromRawValue(id); }

// Builds settings in field order: enabled, mode, retention, canonicalize. Retention is
// providerDefault throughout.
PromptCachingConfiguration configuration(PromptCachingMode mode, bool enabled = true, bool canonicalize = true) {
    return PromptCachingConfiguration{enabled, mode, PromptCacheRetention::providerDefault, canonicalize};
}

// mutate edits the document in place and returns the strategy, the applied flag, the headers and
// the notes. Moving the document out afterwards fills body with the resulting text. The default
// model is m-1.
PromptCacheMutation run(const std::string& providerID, const std::string& path, const std::string& body,
                        const PromptCacheHeaders& headers = clientHeaders,
                        const PromptCachingConfiguration& settings = PromptCachingConfiguration::defaults(),
                        const std::optional<std::string>& model = std::string("m-1")) {
    BodyDocument document(body);
    auto mutation = PromptCacheAdapter::mutate(path, headers, document, provider(providerID), model, session, settings);
    mutation.body = std::move(document).take();
    return mutation;
}

// Dereferences the parse result, so it is only used on bodies the test expects to be JSON objects.
boost::json::object parsed(const std::string& body) { return *json::tryParseObject(body); }

// Returns <missing> instead of throwing when the key is absent or not a string, so a failed
// expectation shows a readable value.
std::string textAt(const std::string& body, const char* key) {
    const auto object = parsed(body);
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string("<missing>");
}

// Holds a temporary home for the lifetime of each test; the tests use no other fixture state.
class PromptCacheAdapterTest : public ::testing::Test {
    testing::TempHome home_;
};

struct ProviderCase {
    std::string provider;
    std::string path;
    std::string strategy;
    bool applied;
};

// Names a failing case in gtest's output by provider and path only.
void PrintTo(const ProviderCase& c, std::ostream* out) { *out << c.provider << " " << c.path; }

class PromptCacheProviderTable : public ::testing::TestWithParam<ProviderCase> {
    testing::TempHome home_;
};

// An unapplied case must return body and headers untouched. An applied case must change at least
// one of them and must add no notes.
TEST_P(PromptCacheProviderTable, AppliesTheProvidersMechanism) {
    const auto& c = GetParam();
    const auto& body = c.path == chatPath ? chatBody : anthropicBody;
    const auto mutation = run(c.provider, c.path, body);
    EXPECT_EQ(mutation.strategy, c.strategy);
    EXPECT_EQ(mutation.applied, c.applied);
    if (!c.applied) {
        EXPECT_EQ(mutation.body, body);
        EXPECT_EQ(mutation.headers, clientHeaders);
    } else {
        EXPECT_TRUE(mutation.body != body || mutation.headers != clientHeaders);
        EXPECT_TRUE(mutation.notes.empty());
    }
}

// Each provider gets one chat-completions case and one /v1/messages case. Providers in the final
// list get unsupported on both routes.
std::vector<ProviderCase> providerCases() {
    std::vector<ProviderCase> cases;
    auto both = [&](const std::string& id, const std::string& chat, bool chatApplied, const std::string& messages,
                    bool messagesApplied) {
        cases.push_back({id, chatPath, chat, chatApplied});
        cases.push_back({id, messagesPath, messages, messagesApplied});
    };
    both("openrouter", "openrouter_session_affinity", true, "openrouter_session_affinity", true);
    both("openai", "prompt_cache_key", true, "prompt_cache_key", true);
    both("mistral", "prompt_cache_key", true, "prompt_cache_key", true);
    // xai gets a conversation header on the chat route but prompt_cache_key on the messages route.
    both("xai", "x-grok-conv-id", true, "prompt_cache_key", true);
    both("zai", "json_canonicalization", true, "json_canonicalization", true);
    // Both minimax IDs get a marker only on the messages route.
    both("minimax", "unsupported", false, "anthropic_cache_control", true);
    both("minimax-cn", "unsupported", false, "anthropic_cache_control", true);
    both("google", "blocked", false, "blocked", false);
    for (const char* id : {"ollama", "lmstudio", "chutes", "groq", "cerebras", "omlx", "deepseek", "moonshot", "meta",
                           "qwen", "9router"}) {
        both(id, "unsupported", false, "unsupported", false);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryProvider, PromptCacheProviderTable, ::testing::ValuesIn(providerCases()),
                         [](const auto& info) {
                             // Parameter names allow only letters, digits and underscores, so
                             // minimax-cn_chat becomes minimax_cn_chat.
                             std::string name = info.param.provider + (info.param.path == chatPath ? "_chat" : "_messages");
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Covers disabled settings, off mode, observe-only and explicitReferenceCache for every provider
// on both routes, and nothing is ever applied. The strategy is off when disabled or in off mode,
// otherwise blocked for google, otherwise observe_only in observe-only mode, and none for the
// rest.
TEST_F(PromptCacheAdapterTest, OffAndObserveOnlyChangeNothingForAnyProvider) {
    const PromptCachingConfiguration settings[] = {
        configuration(PromptCachingMode::off), configuration(PromptCachingMode::computeCacheHints, false),
        configuration(PromptCachingMode::observeOnly, false), configuration(PromptCachingMode::observeOnly),
        configuration(PromptCachingMode::explicitReferenceCache)};
    for (const auto& setting : settings) {
        for (auto each : UpstreamProvider::allCases()) {
            for (const auto& path : {chatPath, messagesPath}) {
                const auto& body = path == chatPath ? chatBody : anthropicBody;
                const auto mutation = run(std::string(each.rawValue()), path, body, clientHeaders, setting);
                EXPECT_FALSE(mutation.applied);
                EXPECT_EQ(mutation.body, body);
                EXPECT_EQ(mutation.headers, clientHeaders);
                std::string expected;
                if (!setting.isEnabled || setting.mode == PromptCachingMode::off) expected = "off";
                else if (each == UpstreamProvider::google) expected = "blocked";
                else if (setting.mode == PromptCachingMode::observeOnly) expected = "observe_only";
                else expected = "none";
                EXPECT_EQ(mutation.strategy, expected) << each.rawValue() << " " << path;
            }
        }
    }
}

// Observe-only still reports google as blocked and adds exactly one note, which mentions
// thought_signature.
TEST_F(PromptCacheAdapterTest, GoogleObserveOnlyReportsBlockedWithItsReason) {
    const auto mutation = run("google", chatPath, chatBody, clientHeaders, configuration(PromptCachingMode::observeOnly));
    EXPECT_EQ(mutation.strategy, "blocked");
    ASSERT_EQ(mutation.notes.size(), 1u);
    EXPECT_NE(mutation.notes[0].find("thought_signature"), std::string::npos);
}

// The model argument is trimmed before the key is built. The key is appended as the last field, so
// existing fields keep their order, and the output escapes / as \/.
TEST_F(PromptCacheAdapterTest, OpenAIKeyIsAppendedWithoutReorderingTheBody) {
    const auto mutation = run("openai", chatPath, chatBody, clientHeaders, PromptCachingConfiguration::defaults(),
                              std::string("  m-1\n"));
    const auto key = PromptCacheSessionKey::bucketed("openai", "m-1", session, chatPath, 3);
    EXPECT_EQ(mutation.body, R"({"model":"m-1","messages":[{"role":"user","content":"see a\/b"}],"stream":false,)"
                             R"("prompt_cache_key":")" + key + R"("})");
    EXPECT_EQ(mutation.headers, clientHeaders);
}

// A blank string, a number or null under prompt_cache_key counts as no key and is overwritten
// where it stands, still ahead of model.
TEST_F(PromptCacheAdapterTest, OpenAIBlankOrNonStringKeyIsReplacedInPlace) {
    for (const char* existing : {R"("   ")", "7", "null"}) {
        const std::string body = std::string(R"({"prompt_cache_key":)") + existing + R"(,"model":"m-1"})";
        const auto mutation = run("openai", chatPath, body);
        EXPECT_EQ(mutation.strategy, "prompt_cache_key") << existing;
        EXPECT_EQ(mutation.body, R"({"prompt_cache_key":")" +
                                     PromptCacheSessionKey::bucketed("openai", "m-1", session, chatPath, 3) +
                                     R"(","model":"m-1"})");
    }
}

// A non-blank key is left as is: strategy existing_prompt_cache_key, one note, and applied false.
TEST_F(PromptCacheAdapterTest, OpenAIExistingKeyIsPreserved) {
    const std::string body = R"({"prompt_cache_key":"mine","model":"m-1"})";
    const auto mutation = run("openai", chatPath, body);
    EXPECT_EQ(mutation.strategy, "existing_prompt_cache_key");
    EXPECT_EQ(mutation.notes, std::vector<std::string>{"Existing prompt_cache_key preserved."});
    EXPECT_EQ(mutation.body, body);
    EXPECT_FALSE(mutation.applied);
}

// A blank model argument falls back to the body's model, trimmed. With no model in either place,
// the key uses unknown.
TEST_F(PromptCacheAdapterTest, ModelFallsBackToTheBodyThenToUnknown) {
    const auto fromBody = run("mistral", chatPath, R"({"model":" body-model "})", clientHeaders,
                              PromptCachingConfiguration::defaults(), std::string("   "));
    EXPECT_EQ(textAt(fromBody.body, "prompt_cache_key"),
              PromptCacheSessionKey::bucketed("mistral", "body-model", session, chatPath, 3));
    const auto unknown = run("mistral", chatPath, R"({"messages":[]})", clientHeaders,
                             PromptCachingConfiguration::defaults(), std::nullopt);
    EXPECT_EQ(textAt(unknown.body, "prompt_cache_key"),
              PromptCacheSessionKey::bucketed("mistral", "unknown", session, chatPath, 3));
}

// Arrays, strings, non-JSON, empty and truncated bodies all give invalid_json and pass through
// unchanged. The key and marker strategies add a note, the session strategy adds none, and
// lmstudio reports unsupported instead.
TEST_F(PromptCacheAdapterTest, BodiesThatAreNotObjectsPassWithTheirReason) {
    for (const char* body : {"[1,2]", "\"text\"", "not json", "", "{\"a\":"}) {
        const auto key = run("openai", chatPath, body);
        EXPECT_EQ(key.strategy, "invalid_json") << body;
        EXPECT_EQ(key.body, body);
        EXPECT_EQ(key.notes,
                  std::vector<std::string>{"Prompt cache key was not applied because the request body was not a JSON object."});
        const auto router = run("openrouter", chatPath, body);
        EXPECT_EQ(router.strategy, "invalid_json");
        EXPECT_TRUE(router.notes.empty());
        const auto marker = run("minimax", messagesPath, body);
        EXPECT_EQ(marker.strategy, "invalid_json");
        EXPECT_EQ(marker.notes, std::vector<std::string>{
                                    "Anthropic cache_control was not applied because the request body was not a JSON object."});
        EXPECT_EQ(run("lmstudio", chatPath, body).strategy, "unsupported");
    }
}

TEST_F(PromptCacheAdapterTest, DeeplyNestedBodyPassesUnchanged) {
    // 2000 nested arrays inside one object. Every parsing strategy refuses a body this deep as
    // invalid_json and returns it byte for byte.
    const std::string deep = "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
    for (const char* id : {"openai", "openrouter", "zai", "minimax"}) {
        const auto mutation = run(id, id == std::string("minimax") ? messagesPath : chatPath, deep);
        EXPECT_EQ(mutation.strategy, "invalid_json") << id;
        EXPECT_EQ(mutation.body, deep);
    }
}

// Unlike the appended prompt_cache_key, the session pin re-serialises the whole body with keys
// sorted at every level, including inside messages. The session is cv_ followed by the unbucketed
// key.
TEST_F(PromptCacheAdapterTest, OpenRouterPinsTheSessionWithSortedKeys) {
    const auto mutation = run("openrouter", chatPath, chatBody);
    const auto expectedSession = "cv_" + PromptCacheSessionKey::make("openrouter", "m-1", session, chatPath);
    EXPECT_EQ(mutation.body, R"({"messages":[{"content":"see a\/b","role":"user"}],"model":"m-1",)"
                             R"("session_id":")" + expectedSession + R"(","stream":false})");
    EXPECT_EQ(mutation.headers, clientHeaders);
}

// The body's model wins over the model argument and keeps its spaces, unlike the trimmed model
// used by the prompt_cache_key strategies.
TEST_F(PromptCacheAdapterTest, OpenRouterUsesTheBodyModelUntrimmedForTheSession) {
    const auto mutation = run("openrouter", messagesPath, R"({"model":" spaced "})", clientHeaders,
                              PromptCachingConfiguration::defaults(), std::string("other"));
    EXPECT_EQ(textAt(mutation.body, "session_id"),
              "cv_" + PromptCacheSessionKey::make("openrouter", " spaced ", session, messagesPath));
}

// A model beginning with anthropic/ adds a top-level ephemeral cache_control beside session_id,
// and the strategy joins both names with +.
TEST_F(PromptCacheAdapterTest, OpenRouterAnthropicModelGetsBothHints) {
    const auto mutation = run("openrouter", chatPath, R"({"model":"anthropic/claude-x","messages":[]})");
    EXPECT_EQ(mutation.strategy, "openrouter_session_affinity+anthropic_auto_cache_control");
    const auto object = parsed(mutation.body);
    EXPECT_EQ(object.at("cache_control"), (boost::json::object{{"type", "ephemeral"}}));
    EXPECT_TRUE(object.contains("session_id"));
}

// An explicit null session_id counts as present and stays null, so only the marker is added.
TEST_F(PromptCacheAdapterTest, OpenRouterNullSessionKeepsNullAndOnlyMarks) {
    const auto mutation = run("openrouter", chatPath, R"({"model":"anthropic/claude-x","session_id":null})");
    EXPECT_EQ(mutation.strategy, "anthropic_auto_cache_control");
    EXPECT_TRUE(parsed(mutation.body).at("session_id").is_null());
}

// An X-Session-ID header counts as an existing hint even with an empty value, so the body is left
// untouched.
TEST_F(PromptCacheAdapterTest, OpenRouterSessionHeaderInAnyCaseSuppressesThePin) {
    PromptCacheHeaders headers{{"X-Session-ID", ""}};
    const auto mutation = run("openrouter", chatPath, chatBody, headers);
    EXPECT_EQ(mutation.strategy, "existing_openrouter_cache_hints");
    EXPECT_EQ(mutation.body, chatBody);
}

// session_id is already set and a cache_control sits inside a message's content array, so neither
// hint is added and the body passes unchanged.
TEST_F(PromptCacheAdapterTest, OpenRouterNestedCacheControlSuppressesTheMarker) {
    const std::string body =
        R"({"model":"Anthropic/claude","session_id":"s","messages":[{"role":"system","content":"a"},)"
        R"({"role":"user","content":"b"},{"role":"user","content":[{"type":"text","text":"c","cache_control":{"type":"ephemeral"}}]}]})";
    const auto mutation = run("openrouter", chatPath, body);
    EXPECT_EQ(mutation.strategy, "existing_openrouter_cache_hints");
    EXPECT_EQ(mutation.body, body);
}

// The bucketed key goes in as a new first header, named in lower case. The client headers follow
// in their own order, and the body is not touched.
TEST_F(PromptCacheAdapterTest, XAIPutsTheConversationHeaderFirst) {
    const auto mutation = run("xai", chatPath, chatBody);
    ASSERT_EQ(mutation.headers.size(), clientHeaders.size() + 1);
    EXPECT_EQ(mutation.headers[0].first, "x-grok-conv-id");
    EXPECT_EQ(mutation.headers[0].second, PromptCacheSessionKey::bucketed("xai", "m-1", session, chatPath, 3));
    EXPECT_EQ(PromptCacheHeaders(mutation.headers.begin() + 1, mutation.headers.end()), clientHeaders);
    EXPECT_EQ(mutation.body, chatBody);
}

// A non-blank client header spelled X-Grok-Conv-Id still matches, so the name is compared
// regardless of letter case, and the headers are returned exactly as given.
TEST_F(PromptCacheAdapterTest, XAIKeepsTheClientsConversationHeader) {
    PromptCacheHeaders headers{{"X-Grok-Conv-Id", "conv-7"}, {"Accept", "*/*"}};
    const auto mutation = run("xai", chatPath, chatBody, headers);
    EXPECT_EQ(mutation.strategy, "existing_x-grok-conv-id");
    EXPECT_EQ(mutation.notes, std::vector<std::string>{"Existing x-grok-conv-id preserved."});
    EXPECT_EQ(mutation.headers, headers);
}

// A blank header of that name, here in upper case, is removed and the generated one is put first.
// The other headers keep their order.
TEST_F(PromptCacheAdapterTest, XAIDropsABlankClientConversationHeader) {
    PromptCacheHeaders headers{{"Accept", "*/*"}, {"X-GROK-CONV-ID", " \t"}, {"X-Trace", "t"}};
    const auto mutation = run("xai", chatPath, chatBody, headers);
    EXPECT_EQ(mutation.strategy, "x-grok-conv-id");
    EXPECT_TRUE(mutation.applied);
    const PromptCacheHeaders expected{{"x-grok-conv-id", PromptCacheSessionKey::bucketed("xai", "m-1", session, chatPath, 3)},
                                      {"Accept", "*/*"},
                                      {"X-Trace", "t"}};
    EXPECT_EQ(mutation.headers, expected);
}

// For ollama and lmstudio on the chat route, a first system message whose string content starts
// with the billing-header line loses that line and its line feed. The body is then re-serialised
// with sorted keys. The messages route and omlx stay unsupported.
TEST_F(PromptCacheAdapterTest, LocalServersLoseTheLeadingBillingLine) {
    const std::string body =
        R"({"model":"qwen","messages":[{"role":"system","content":"x-anthropic-billing-header: cc=1\nYou are helpful./"},)"
        R"({"role":"user","content":"hi"}]})";
    for (const char* id : {"ollama", "lmstudio"}) {
        const auto mutation = run(id, chatPath, body);
        EXPECT_EQ(mutation.strategy, "local_anthropic_billing_header_removed") << id;
        EXPECT_TRUE(mutation.applied);
        EXPECT_EQ(mutation.body, R"({"messages":[{"content":"You are helpful.\/","role":"system"},)"
                                 R"({"content":"hi","role":"user"}],"model":"qwen"})");
        EXPECT_EQ(mutation.headers, clientHeaders);
        EXPECT_EQ(run(id, messagesPath, body).strategy, "unsupported");
    }
    EXPECT_EQ(run("omlx", chatPath, body).strategy, "unsupported");
}

// With no line feed the whole content is the header line, so all of it is removed.
TEST_F(PromptCacheAdapterTest, BillingLineWithoutLineFeedBecomesEmpty) {
    const auto mutation =
        run("lmstudio", chatPath, R"({"messages":[{"role":"system","content":"x-anthropic-billing-header: cc=1"}]})");
    EXPECT_EQ(mutation.body, R"({"messages":[{"content":"","role":"system"}]})");
}

// Each body breaks one condition: content is an array, the role is user or capitalised, the text
// has a leading space, messages holds a non-object, messages is empty or an object, or the body is
// an array. Each one stays unchanged with strategy unsupported.
TEST_F(PromptCacheAdapterTest, BillingLineRemovalNeedsItsExactShape) {
    const char* bodies[] = {
        R"({"messages":[{"role":"system","content":[{"type":"text","text":"x-anthropic-billing-header: a\nb"}]}]})",
        R"({"messages":[{"role":"user","content":"x-anthropic-billing-header: a\nb"}]})",
        R"({"messages":[{"role":"System","content":"x-anthropic-billing-header: a\nb"}]})",
        R"({"messages":[{"role":"system","content":" x-anthropic-billing-header: a\nb"}]})",
        R"({"messages":[{"role":"system","content":"x-anthropic-billing-header: a\nb"},"tail"]})",
        R"({"messages":[]})",
        R"({"messages":{"role":"system"}})",
        R"([{"role":"system","content":"x-anthropic-billing-header: a\nb"}])",
    };
    for (const char* body : bodies) {
        const auto mutation = run("ollama", chatPath, body);
        EXPECT_EQ(mutation.strategy, "unsupported") << body;
        EXPECT_EQ(mutation.body, body);
    }
}

// Any top-level cache_control key, even null, counts as existing. Otherwise an ephemeral marker is
// added and the body is re-serialised sorted, with / escaped.
TEST_F(PromptCacheAdapterTest, MiniMaxKeepsAnExistingTopLevelMarker) {
    const std::string body = R"({"cache_control":null,"model":"m"})";
    const auto mutation = run("minimax", messagesPath, body);
    EXPECT_EQ(mutation.strategy, "existing_anthropic_cache_control");
    EXPECT_EQ(mutation.notes, std::vector<std::string>{"Existing Anthropic cache_control preserved."});
    EXPECT_EQ(mutation.body, body);
    const auto marked = run("minimax-cn", messagesPath, R"({"model":"m","a":"x/y"})");
    EXPECT_EQ(marked.body, R"({"a":"x\/y","cache_control":{"type":"ephemeral"},"model":"m"})");
}

// The canonical form has sorted keys and no spaces. A body already in that form gives
// json_already_canonical with applied false.
TEST_F(PromptCacheAdapterTest, ZaiCanonicalisation) {
    const std::string canonical = R"({"a":1,"b":[true,null,"t"],"c":{"d":2.5}})";
    const auto already = run("zai", chatPath, canonical);
    EXPECT_EQ(already.strategy, "json_already_canonical");
    EXPECT_FALSE(already.applied);

    const std::string spaced = R"({"a":1, "b":[true,null,"t"],"c":{"d":2.5}})";
    const auto rewritten = run("zai", chatPath, spaced);
    EXPECT_EQ(rewritten.strategy, "json_canonicalization");
    EXPECT_EQ(rewritten.body, canonical);

    // Unlike the strategies that need an object, a top-level array is canonicalised too.
    const auto array = run("zai", messagesPath, R"([ {"b":1,"a":2} ])");
    EXPECT_EQ(array.strategy, "json_canonicalization");
    EXPECT_EQ(array.body, R"([{"a":2,"b":1}])");

    // An unterminated object, a string and a number are all refused with the same note, so only
    // objects and arrays are rewritten.
    for (const char* invalid : {"{", "\"x\"", "12"}) {
        const auto refused = run("zai", chatPath, invalid);
        EXPECT_EQ(refused.strategy, "invalid_json") << invalid;
        EXPECT_EQ(refused.notes, std::vector<std::string>{
                                     "JSON canonicalization was not applied because the request body was not valid JSON."});
        EXPECT_EQ(refused.body, invalid);
    }

    // When the settings disallow canonicalisation, zai falls back to unsupported with the
    // prompt_cache_key note.
    const auto notAllowed = run("zai", chatPath, spaced, clientHeaders,
                                configuration(PromptCachingMode::computeCacheHints, true, false));
    EXPECT_EQ(notAllowed.strategy, "unsupported");
    EXPECT_EQ(notAllowed.notes, std::vector<std::string>{"Provider does not accept prompt_cache_key hints."});
    EXPECT_EQ(notAllowed.body, spaced);
}

// Keys are the same across runs for the same inputs, and the path is part of the key, so the two
// routes get different keys.
TEST_F(PromptCacheAdapterTest, SameInputsGiveTheSameKey) {
    const auto first = run("openai", chatPath, chatBody);
    const auto second = run("openai", chatPath, chatBody);
    EXPECT_EQ(first.body, second.body);
    const auto otherRoute = run("openai", messagesPath, chatBody);
    EXPECT_NE(textAt(first.body, "prompt_cache_key"), textAt(otherRoute.body, "prompt_cache_key"));
}

// The fixed seed makes every run use the same 3000 bodies. Each comes from one seed body with one
// to four byte edits: replace with a random byte, delete, or insert a character from the
// punctuation string.
TEST_F(PromptCacheAdapterTest, MutatedBodiesNeverBreakTheRewrite) {
    // Seeded byte mutations of realistic bodies: whatever comes out is either the input unchanged
    // or, when applied, a body that parses again.
    std::mt19937 random(20261216);
    const std::string seeds[] = {
        chatBody, anthropicBody,
        R"({"model":"anthropic/c","messages":[{"role":"system","content":"x-anthropic-billing-header: a\nb"}]})"};
    // round % 3 cycles through the three seed bodies in turn.
    for (int round = 0; round < 3000; ++round) {
        std::string body = seeds[round % 3];
        const int edits = 1 + static_cast<int>(random() % 4);
        // Edits stop early if deletions empty the body, since random() % body.size() would
        // otherwise divide by zero.
        for (int edit = 0; edit < edits && !body.empty(); ++edit) {
            const auto at = random() % body.size();
            switch (random() % 3) {
                case 0: body[at] = static_cast<char>(random() % 256); break;
                case 1: body.erase(at, 1); break;
                default: body.insert(at, 1, "{}[]\",:/\\x"[random() % 9]); break;
            }
        }
        for (auto each : UpstreamProvider::allCases()) {
            for (const auto& path : {chatPath, messagesPath}) {
                const auto mutation = run(std::string(each.rawValue()), path, body);
                // Unapplied results must equal the input, and applied results that changed must
                // parse. An applied result with identical text, such as a header-only hint, is not
                // checked.
                if (!mutation.applied) {
                    EXPECT_EQ(mutation.body, body);
                } else if (mutation.body != body) {
                    EXPECT_TRUE(json::tryParse(mutation.body)) << mutation.strategy << " " << body;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane
