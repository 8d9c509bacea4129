// Prompt-cache hints as the provider receives them through `corvane start`, on the chat route
// and on translated Anthropic Messages requests, and what the journal says about them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/format/digest.hpp"
#include "start_adapters_support.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::EntryRoute;

// The model given to every proxy and hashed into every expected key, so the key derivation below
// only matches while both use this same name.
const std::string model = "wire-model";
const std::string sentSession = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
// The session is sent in upper case, but the expected keys are derived from this lower-case form,
// so the tests also check that the proxy lowercases the session before hashing it.
const std::string sentSessionLower = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// Client and session headers that make a request attributed. The hint key then comes from
// sentSession; without them it comes from the proxy's own session, as the last test of this group
// shows.
std::vector<std::pair<std::string, std::string>> attributed() {
    return {{"X-Corvane-Client", "fernhold"}, {"X-Corvane-Session-ID", sentSession}};
}

// The cache key, derived here on its own: the first 24 hex digits of the SHA-256 of
// "corvane:<provider>:<model>:<session>:<route>".
std::string sessionKey(const std::string& provider, const std::string& session) {
    // For example, the openai key hashes
    // "corvane:openai:wire-model:6f9619ff-8b86-4011-b42d-00c04fc964ff:/chat/completions". The
    // route part is always /chat/completions, even for requests that entered on the Anthropic
    // messages route, because the tests expect the same key for both entry routes.
    return sha256Hex("corvane:" + provider + ":" + model + ":" + session + ":/chat/completions").substr(0, 24);
}

// The key, "_" and a bucket 1...3 chosen by its last two hex digits.
std::string bucketedKey(const std::string& provider, const std::string& session) {
    const auto key = sessionKey(provider, session);
    // The last two hex digits are read as base 16, giving 0 to 255. For example, "a7" gives 167,
    // 167 % 3 is 2, so the bucket is 3 and the result ends in "_3".
    const int lastByte = std::stoi(key.substr(key.size() - 2), nullptr, 16);
    return key + "_" + std::to_string(lastByte % 3 + 1);
}

// Where a provider's hint travels and what it is called.
struct ProviderHint {
    // Passed to startProxyFor as the provider and hashed into the key, so it must be a name the
    // proxy accepts.
    const char* provider;
    // The promptCacheStrategy the journal must show when the proxy runs in auto mode.
    const char* strategy;
    // The body member that carries the hint, or empty when a header does.
    const char* bodyKey;
    // Empty when the hint travels in the body. It is also the header that is left out when auto
    // and off headers are compared.
    const char* headerName;
    std::string expectedValue(const std::string& session) const {
        // OpenRouter gets "cv_" before the unbucketed key; every other provider gets the bucketed
        // form.
        if (std::string(provider) == "openrouter") return "cv_" + sessionKey(provider, session);
        return bucketedKey(provider, session);
    }
};

// Lets gtest print a parameter by its provider name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const ProviderHint& hint) { return out << hint.provider; }

// One provider for each way a hint travels: a body key, a body session pin, and a request header.
const ProviderHint providerHints[] = {
    {"openai", "prompt_cache_key", "prompt_cache_key", ""},
    {"openrouter", "openrouter_session_affinity", "session_id", ""},
    {"xai", "x-grok-conv-id", "", "x-grok-conv-id"},
};

// What one request left behind: the request the fake provider recorded and the journal event the
// proxy wrote for it.
struct Sent {
    testing::RecordedRequest received;
    SessionReportEvent event;
};

// Parameterized by ProviderHint. Each test instance gets its own temporary home and fake provider,
// so journals and recorded requests never mix across providers.
class StartPromptCachingTest : public ::testing::TestWithParam<ProviderHint> {
protected:
    // Sends one request and returns what the fake got and what the journal recorded.
    Sent send(const testing::StartedProxy& proxy, EntryRoute route, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = attributed()) {
        // Cleared first, so the single request checked below is this call's and not one left by an
        // earlier send.
        upstream.clearRequests();
        // The count is taken before posting, so the check can require exactly one new journal
        // event for this request.
        const auto before = testing::journalEventCount();
        const auto answer = testing::postTo(proxy.port, testing::routeName(route), body, std::move(headers));
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto requests = upstream.requests();
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(testing::journalEventCount(), before + 1);
        auto event = testing::lastJournalEvent();
        EXPECT_TRUE(event);
        // The EXPECTs above do not stop the function, and ASSERT cannot be used in a function that
        // returns a value. Throwing here keeps front() on an empty list and the dereference of an
        // empty event from running.
        if (requests.size() != 1 || !event) throw std::runtime_error("the request did not go through");
        // Both entry routes reach the provider on its chat completions path, so a messages request
        // must have been translated before it left the proxy.
        EXPECT_EQ(requests.front().target, "/v1/chat/completions");
        // The journal records the route the client used, not the upstream path.
        EXPECT_EQ(event->record.path, testing::routeName(route));
        return {requests.front(), *event};
    }

    testing::TempHome home;
    testing::FakeUpstream upstream;
};

TEST_P(StartPromptCachingTest, AutoAddsTheProviderHintAndTheOtherModesLeaveTheWireAlone) {
    const auto& hint = GetParam();
    std::map<std::string, testing::StartedProxy> proxies;
    // Three proxies share one fake provider and one home, and differ only in the cache mode. send
    // clears the fake between requests, so each result belongs to one mode.
    for (const auto* mode : {"auto", "observe-only", "off"}) {
        proxies[mode] = testing::startProxyFor(home.root(), hint.provider, upstream.baseURL(), model, mode);
        ASSERT_TRUE(proxies[mode].running()) << mode << ": " << proxies[mode].firstLine
                                             << proxies[mode].process->errorText();
    }

    // Every route is sent through all three modes with the same body, so any difference between
    // the results can only come from the mode.
    for (auto route : {EntryRoute::chatCompletions, EntryRoute::anthropicMessages}) {
        SCOPED_TRACE(testing::routeName(route));
        const auto body = testing::clientBody(route, model);
        const auto automatic = send(proxies["auto"], route, body);
        const auto observing = send(proxies["observe-only"], route, body);
        const auto off = send(proxies["off"], route, body);

        // auto: the hint, derived from the attributed session, the model and the route.
        const auto expected = hint.expectedValue(sentSessionLower);
        // A mutable copy, so the hint can be erased further down for the whole-object comparison.
        auto withHint = testing::parsedObject(automatic.received.body);
        // True when bodyKey is a non-empty C string, that is, when the hint travels in the body.
        if (*hint.bodyKey) {
            ASSERT_TRUE(withHint.contains(hint.bodyKey)) << automatic.received.body;
            EXPECT_EQ(withHint.at(hint.bodyKey), expected.c_str()) << automatic.received.body;
            // A body hint must not also add the conversation header.
            EXPECT_EQ(automatic.received.headerCount("x-grok-conv-id"), 0u);
        } else {
            EXPECT_EQ(automatic.received.headerCount(hint.headerName), 1u);
            EXPECT_EQ(automatic.received.header(hint.headerName), expected);
        }
        EXPECT_EQ(automatic.event.record.promptCacheStrategy, hint.strategy);
        EXPECT_EQ(automatic.event.record.promptCacheApplied, true);

        // observe-only and off: recorded as such, and the provider gets the same bytes from both.
        EXPECT_EQ(observing.event.record.promptCacheStrategy, "observe_only");
        EXPECT_EQ(observing.event.record.promptCacheApplied, false);
        EXPECT_EQ(off.event.record.promptCacheStrategy, "off");
        EXPECT_EQ(off.event.record.promptCacheApplied, false);
        // observe-only may record but must not change the wire, so its request must match off byte
        // for byte.
        EXPECT_EQ(observing.received.body, off.received.body);
        EXPECT_EQ(testing::comparableHeaders(observing.received), testing::comparableHeaders(off.received));
        // cache_control is checked too, so off adds no Anthropic-style cache markers either.
        for (const auto* key : {"prompt_cache_key", "session_id", "cache_control"}) {
            EXPECT_FALSE(testing::parsedObject(off.received.body).contains(key)) << off.received.body;
        }
        EXPECT_EQ(off.received.headerCount("x-grok-conv-id"), 0u);

        // The hint is the one difference auto makes.
        if (*hint.bodyKey) withHint.erase(hint.bodyKey);
        EXPECT_EQ(withHint, testing::parsedObject(off.received.body));
        if (!*hint.bodyKey) {
            // For a header hint the body is not touched at all, so even its bytes must match.
            EXPECT_EQ(automatic.received.body, off.received.body);
        }
        // Headers compared with the hint header left out on the auto side. Any other header that
        // auto added or changed fails here.
        EXPECT_EQ(testing::comparableHeaders(automatic.received, hint.headerName),
                  testing::comparableHeaders(off.received));
    }
    // Each proxy must exit with status 0 when terminated.
    for (auto& [mode, proxy] : proxies) EXPECT_EQ(proxy.process->terminate(), 0) << mode;
}

// The name generator makes test names end in the provider, for example
// Providers/StartPromptCachingTest.AutoAdds.../xai.
INSTANTIATE_TEST_SUITE_P(Providers, StartPromptCachingTest, ::testing::ValuesIn(providerHints),
                         [](const auto& info) { return std::string(info.param.provider); });

// What a client already sent for the cache: kept when it says something, mended when blank.
struct ClientHintCase {
    const char* name;
    const char* provider;
    EntryRoute route;
    std::string body;
    std::vector<std::pair<std::string, std::string>> extraHeaders;
    // "existing_..." when the client's own hint is kept, otherwise the strategy that auto reports.
    const char* strategy;
    // False when the client's hint went through untouched; true when the proxy wrote its own key.
    bool applied;
    // The hint the provider must receive: in the body under bodyKey, or in the header.
    const char* bodyKey;
    // When set, it is compared to the hint as given. The cases use it only for hints that are
    // kept.
    std::optional<std::string> expectedHint;  // absent: the adapter's own key
};

std::string chatBodyWith(const std::string& member) {
    // Splices one complete "key":value member between model and messages. For example,
    // chatBodyWith(R"("prompt_cache_key":"mine")") gives
    // {"model":"wire-model","prompt_cache_key":"mine","messages":[...]}.
    return R"({"model":")" + model + R"(",)" + member + R"(,"messages":[{"role":"user","content":"hi"}]})";
}

// A hint that is empty or only spaces counts as blank and is replaced, with applied true. Any
// other value is kept, reported as existing_... and not applied. The second case checks that the
// header name is matched in any letter case.
std::vector<ClientHintCase> clientHintCases() {
    const auto chat = EntryRoute::chatCompletions;
    const auto messages = EntryRoute::anthropicMessages;
    return {
        {"blank conversation header is replaced", "xai", chat, testing::clientBody(chat, model),
         {{"x-grok-conv-id", ""}}, "x-grok-conv-id", true, "", std::nullopt},
        {"blank conversation header in other letter case on messages", "xai", messages,
         testing::clientBody(messages, model), {{"X-Grok-Conv-Id", "   "}}, "x-grok-conv-id", true, "",
         std::nullopt},
        {"client conversation header is kept", "xai", chat, testing::clientBody(chat, model),
         {{"x-grok-conv-id", "client-conversation"}}, "existing_x-grok-conv-id", false, "",
         std::string("client-conversation")},
        {"blank body cache key is replaced", "openai", chat, chatBodyWith(R"("prompt_cache_key":"   ")"),
         {}, "prompt_cache_key", true, "prompt_cache_key", std::nullopt},
        {"client body cache key is kept", "openai", chat, chatBodyWith(R"("prompt_cache_key":"mine")"), {},
         "existing_prompt_cache_key", false, "prompt_cache_key", std::string("mine")},
        {"client session pin is kept", "openrouter", chat, chatBodyWith(R"("session_id":"pinned")"), {},
         "existing_openrouter_cache_hints", false, "session_id", std::string("pinned")},
    };
}

class StartClientCacheHintsTest : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::FakeUpstream upstream;
};

TEST_F(StartClientCacheHintsTest, ClientHintsAreKeptWhenTheySaySomethingAndReplacedWhenBlank) {
    std::map<std::string, testing::StartedProxy> proxies;
    // One proxy per provider, started without a mode argument. The cases still expect the proxy's
    // own key when a hint is blank, which is auto's behaviour.
    for (const auto* provider : {"openai", "openrouter", "xai"}) {
        proxies[provider] = testing::startProxyFor(home.root(), provider, upstream.baseURL(), model);
        ASSERT_TRUE(proxies[provider].running()) << proxies[provider].firstLine
                                                 << proxies[provider].process->errorText();
    }
    for (const auto& entry : clientHintCases()) {
        SCOPED_TRACE(entry.name);
        upstream.clearRequests();
        auto headers = attributed();
        // The extra headers come after the attribution headers, so the session stays attributed
        // and a derived key still comes from sentSession.
        headers.insert(headers.end(), entry.extraHeaders.begin(), entry.extraHeaders.end());
        // The const char* provider converts to a std::string key. All three providers were started
        // above, so operator[] never adds an empty proxy.
        const auto answer = testing::postTo(proxies[entry.provider].port, testing::routeName(entry.route),
                                            entry.body, headers);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& received = requests.front();
        const auto event = testing::lastJournalEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->record.promptCacheStrategy, entry.strategy);
        EXPECT_EQ(event->record.promptCacheApplied, entry.applied);

        // The fallback is the same derivation as ProviderHint::expectedValue. value_or evaluates
        // it even when the case names its own hint, which is harmless here.
        const auto expected = entry.expectedHint.value_or(
            std::string(entry.provider) == "openrouter" ? "cv_" + sessionKey("openrouter", sentSessionLower)
                                                        : bucketedKey(entry.provider, sentSessionLower));
        if (*entry.bodyKey) {
            const auto body = testing::parsedObject(received.body);
            ASSERT_TRUE(body.contains(entry.bodyKey)) << received.body;
            EXPECT_EQ(body.at(entry.bodyKey), expected.c_str()) << received.body;
        } else {
            // Exactly one conversation header reaches the provider, the one that says something.
            EXPECT_EQ(received.headerCount("x-grok-conv-id"), 1u);
            // The single header must carry the derived key when the client's was blank, and the
            // client's own value when it was kept.
            EXPECT_EQ(received.header("x-grok-conv-id"), expected);
        }
    }
    for (auto& [provider, proxy] : proxies) EXPECT_EQ(proxy.process->terminate(), 0) << provider;
}

TEST_F(StartClientCacheHintsTest, AnUnattributedRequestTakesItsKeyFromTheProxysOwnSession) {
    auto proxy = testing::startProxyFor(home.root(), "openai", upstream.baseURL(), model);
    ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
    // The proxy names its own session in its route identity.
    const auto identity = testing::getFrom(proxy.port, "/v1/corvane/route");
    ASSERT_EQ(identity.status, 200) << identity.body;
    // stringMember gives an empty optional when session_id is missing or not a string, which the
    // ASSERT turns into a failure.
    const auto proxySession = json::stringMember(testing::parsedObject(identity.body), "session_id");
    ASSERT_TRUE(proxySession) << identity.body;
    for (auto route : {EntryRoute::chatCompletions, EntryRoute::anthropicMessages}) {
        SCOPED_TRACE(testing::routeName(route));
        upstream.clearRequests();
        // No headers are passed, so the request is unattributed and the proxy must fall back to
        // its own session.
        const auto answer = testing::postTo(proxy.port, testing::routeName(route), testing::clientBody(route, model));
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto event = testing::lastJournalEvent();
        ASSERT_TRUE(event);
        // "cli" is the source the proxy records when no valid attribution came with the request.
        EXPECT_EQ(event->source, "cli");
        const auto body = testing::parsedObject(requests.front().body);
        ASSERT_TRUE(body.contains("prompt_cache_key")) << requests.front().body;
        // The key is derived from the session exactly as the route endpoint reported it, with no
        // lowercasing in the test.
        EXPECT_EQ(body.at("prompt_cache_key"), bucketedKey("openai", *proxySession).c_str());
        EXPECT_EQ(event->record.promptCacheApplied, true);
    }
    EXPECT_EQ(proxy.process->terminate(), 0);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The other rewrites, each on the road where the provider gets it.
struct OtherRewriteCase {
    const char* name;
    const char* provider;
    EntryRoute route;
    std::string body;
    const char* strategy;
    bool applied;
    // The path at which the provider must receive the request. Only the passthrough case differs
    // from /v1/chat/completions.
    const char* expectedTarget;
    // Checks what the provider received.
    std::function<void(const testing::RecordedRequest&)> check;
};

// Queued only for the deepseek passthrough case, whose request reaches the provider on its
// Anthropic messages path and so must be answered in Messages shape.
const std::string anthropicReply =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"wire-model","content":[{"type":"text","text":"ok"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

std::vector<OtherRewriteCase> otherRewriteCases() {
    // Builds a check that the first upstream message is a system message with exactly the given
    // content. content is captured by value, so the check outlives this call.
    const auto firstMessageIs = [](std::string content) {
        return [content](const testing::RecordedRequest& received) {
            const auto body = testing::parsedObject(received.body);
            ASSERT_TRUE(body.contains("messages")) << received.body;
            const auto& first = body.at("messages").as_array().at(0).as_object();
            EXPECT_EQ(first.at("role"), "system") << received.body;
            EXPECT_EQ(first.at("content"), content.c_str()) << received.body;
        };
    };
    // The system message opens with a billing line. On a local server the expected result keeps
    // only "You are helpful.", so the whole first line is removed.
    const std::string billedChat =
        R"({"model":"wire-model","messages":[{"role":"system","content":"x-anthropic-billing-header: cc_version=1.2; cch=ab12\nYou are helpful."},{"role":"user","content":"hi"}]})";
    // The same billing line, but in the top-level system field of a Messages request. It must also
    // be gone after translation to the chat route.
    const std::string billedMessages =
        R"({"model":"wire-model","max_tokens":32,"system":"x-anthropic-billing-header: cc_version=1.2; cch=ab12\nYou are helpful.","messages":[{"role":"user","content":"hi"}]})";
    // Loose spacing, keys out of order, and a "/" in content. These are the three things the
    // canonical form is checked for below.
    const std::string looseChat =
        R"({ "model" : "wire-model", "temperature" : 0.5, "messages" : [ {"role":"user","content":"a/b"} ] })";
    return {
        {"billing line of a local server, chat", "ollama", EntryRoute::chatCompletions, billedChat,
         "local_anthropic_billing_header_removed", true, "/v1/chat/completions", firstMessageIs("You are helpful.")},
        {"billing line of a local server, translated messages", "lmstudio", EntryRoute::anthropicMessages,
         billedMessages, "local_anthropic_billing_header_removed", true, "/v1/chat/completions",
         firstMessageIs("You are helpful.")},
        {"zai canonical JSON", "zai", EntryRoute::chatCompletions, looseChat, "json_canonicalization", true,
         "/v1/chat/completions",
         [](const testing::RecordedRequest& received) {
             // Compact, keys in order, "/" escaped.
             EXPECT_EQ(received.body,
                       R"({"messages":[{"content":"a\/b","role":"user"}],"model":"wire-model","temperature":0.5})");
         }},
        {"google is never rewritten", "google", EntryRoute::chatCompletions,
         testing::clientBody(EntryRoute::chatCompletions, model), "blocked", false, "/v1/chat/completions",
         [](const testing::RecordedRequest& received) {
             // Google's body must reach the provider byte for byte, and the journal reports
             // "blocked".
             EXPECT_EQ(received.body, testing::clientBody(EntryRoute::chatCompletions, model));
         }},
        {"passthrough road", "deepseek", EntryRoute::anthropicMessages,
         testing::clientBody(EntryRoute::anthropicMessages, model), "unsupported", false, "/anthropic/v1/messages",
         [](const testing::RecordedRequest& received) {
             // Compared as parsed objects, so spacing may change on the passthrough route but no
             // member may be added or dropped.
             EXPECT_EQ(testing::parsedObject(received.body),
                       testing::parsedObject(testing::clientBody(EntryRoute::anthropicMessages, model)));
         }},
    };
}

TEST_F(StartClientCacheHintsTest, EveryOtherRewriteReachesTheProviderOnItsRoad) {
    for (const auto& entry : otherRewriteCases()) {
        SCOPED_TRACE(entry.name);
        // Each case needs a different provider, so each gets its own proxy. All of them share the
        // fixture's home and fake provider.
        auto proxy = testing::startProxyFor(home.root(), entry.provider, upstream.baseURL(), model);
        ASSERT_TRUE(proxy.running()) << proxy.firstLine << proxy.process->errorText();
        upstream.clearRequests();
        // Only the passthrough case needs an Anthropic-shaped reply queued before it is sent.
        if (entry.route == EntryRoute::anthropicMessages && std::string(entry.provider) == "deepseek") {
            upstream.enqueue(testing::FakeReply::json(200, anthropicReply));
        }
        const auto answer =
            testing::postTo(proxy.port, testing::routeName(entry.route), entry.body, attributed());
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests.front().target, entry.expectedTarget);
        entry.check(requests.front());
        const auto event = testing::lastJournalEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->record.path, testing::routeName(entry.route));
        EXPECT_EQ(event->record.promptCacheStrategy, entry.strategy);
        EXPECT_EQ(event->record.promptCacheApplied, entry.applied);
        // Each proxy is stopped before the next case starts its own.
        EXPECT_EQ(proxy.process->terminate(), 0);
    }
}

}  // namespace
}  // namespace corvane
