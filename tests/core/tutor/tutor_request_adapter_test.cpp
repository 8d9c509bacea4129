/*
 * Tests the tutor request adapter, which decodes a Base64 JSON envelope from a header and rewrites
 * chat-completions bodies. It acts only for the accepted attribution client on the OpenRouter
 * provider with backend "openrouter". It removes caller tools typed openrouter:advisor or
 * openrouter:subagent and appends advisor and subagent tools built from the envelope. Under the
 * "required" policy it also forces tool_choice to the advisor in the first round. Whenever the
 * envelope or the gate fails, accepts and upstreamTimeout refuse and the body comes back
 * unchanged. Helpers derive envelopes from one valid base by changing or removing a single member.
 */
#include "core/tutor/tutor_request_adapter.hpp"

#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "support/temp_home.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace TutorRequestAdapter;

const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The three fields are the client name, the session and "lead"; the client here is the one the
// adapter accepts.
const std::optional<RequestAttribution> wayloft = RequestAttribution{"wayloft", session, "lead"};
const UpstreamProvider openRouter = UpstreamProvider::openRouter;

// The body as the adapter leaves it.
std::string mutatedBody(const std::string& body, const std::optional<std::string>& header,
                        const std::optional<RequestAttribution>& attribution, UpstreamProvider provider) {
    // The document is mutated in place, then its text is moved out.
    BodyDocument document(body);
    mutateChatCompletionsBody(document, header, attribution, provider);
    return std::move(document).take();
}

// Every required member is present and in range; the unknown "extra" member must not cause a
// refusal.
boost::json::object validEnvelope() {
    return json::parse(R"({"version":1,"backend":"openrouter","consultation_policy":"automatic",
        "advisor":{"model":"adv/model","max_completion_tokens":2048,"max_tool_calls":3},
        "worker":{"model":"work/model","max_completion_tokens":4096,"max_tool_calls":7},
        "worker_web_access":true,"upstream_timeout_seconds":420.5,"extra":"ignored"})")
        .as_object();
}

std::string encode(const boost::json::value& envelope) { return base64::encodeUrlSafeNoPadding(json::write(envelope)); }

// A dotted path reaches one nested level, as in "advisor.model". as_object throws if that parent
// is not an object.
std::string withMember(const char* path, boost::json::value value) {
    auto envelope = validEnvelope();
    std::string_view key(path);
    if (auto dot = key.find('.'); dot != std::string_view::npos) {
        envelope[key.substr(0, dot)].as_object()[key.substr(dot + 1)] = std::move(value);
    } else {
        envelope[key] = std::move(value);
    }
    return encode(envelope);
}

std::string withoutMember(const char* key) {
    auto envelope = validEnvelope();
    envelope.erase(key);
    return encode(envelope);
}

class TutorRequestAdapterTest : public ::testing::Test {
    testing::TempHome home_;
};

TEST_F(TutorRequestAdapterTest, ValidEnvelopeDecodes) {
    auto envelope = decodeEnvelope(encode(validEnvelope()));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->advisor.model, "adv/model");
    EXPECT_EQ(envelope->worker.maxToolCalls, 7);
    EXPECT_TRUE(envelope->workerWebAccess);
    EXPECT_EQ(envelope->upstreamTimeoutSeconds, 420.5);
    EXPECT_TRUE(accepts(encode(validEnvelope()), wayloft, openRouter));
}

struct EnvelopeCase {
    const char* name;
    std::string header;
    bool valid;
};

// Gives each table row a readable name in gtest failure output.
void PrintTo(const EnvelopeCase& c, std::ostream* out) { *out << c.name; }

class TutorEnvelopeTable : public ::testing::TestWithParam<EnvelopeCase> {
    testing::TempHome home_;
};

// A valid envelope must change the body. An invalid one leaves it unchanged and makes every other
// entry point refuse too.
TEST_P(TutorEnvelopeTable, DecodesOrRefuses) {
    const auto& c = GetParam();
    EXPECT_EQ(decodeEnvelope(c.header).has_value(), c.valid) << c.name;
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    const auto result = mutatedBody(body, c.header, wayloft, openRouter);
    if (c.valid) {
        EXPECT_NE(result, body);
    } else {
        EXPECT_EQ(result, body);
        EXPECT_FALSE(upstreamTimeout(c.header, wayloft, openRouter));
        EXPECT_FALSE(accepts(c.header, wayloft, openRouter));
    }
}

std::string exactlySized(std::size_t target) {
    // Pad a string member until the encoded header has the wanted length. Unpadded Base64 grows by
    // four characters per three bytes, so start a few bytes short of the size instead of at zero:
    // every test process builds these cases at start.
    auto bare = validEnvelope();
    bare["pad"] = "";
    const std::size_t bareJson = json::write(bare).size();
    // Unpadded Base64 yields about 4 characters per 3 bytes, so 8192 characters come from about
    // 6144 JSON bytes. The loop then adds one pad byte at a time until the encoded length matches.
    const std::size_t wantedJson = target * 3 / 4;
    // Guards the subtraction: if the bare envelope is already near the goal, the search starts
    // from zero padding.
    const std::size_t start = wantedJson > bareJson + 4 ? wantedJson - bareJson - 4 : 0;
    for (std::size_t padding = start; padding < target; ++padding) {
        auto envelope = validEnvelope();
        envelope["pad"] = std::string(padding, 'p');
        auto header = encode(envelope);
        if (header.size() == target) return header;
        // Some lengths, such as 8193, are never produced, so the search stops once it overshoots
        // and returns an empty string.
        if (header.size() > target) break;
    }
    return {};
}

std::vector<EnvelopeCase> envelopeCases() {
    const std::string json = json::write(validEnvelope());
    std::string standard = base64::encode(json);
    std::string urlPadded = base64::encodeUrlSafeNoPadding(json);
    // Pads to a multiple of 4; for example a length of 10 gets (4 - 2) % 4 = 2 '=' signs, and a
    // length of 12 gets none.
    urlPadded.append((4 - urlPadded.size() % 4) % 4, '=');
    std::string withBreak = encode(validEnvelope());
    // A newline inside the text makes the header invalid.
    withBreak.insert(8, "\n");
    // The table fixes the boundaries: header length 8192 is accepted and 8194 refused; model
    // length 512 is accepted and 513 refused; token limits run from 1 to 65536 and tool calls from
    // 1 to 25. Version must be numerically 1, so 1.0 passes. Policy is case-sensitive. A timeout,
    // if present, must be a positive number; null counts as absent, and 1e300 passes.
    std::vector<EnvelopeCase> cases{
        {"url-safe unpadded", encode(validEnvelope()), true},
        {"url-safe padded", urlPadded, true},
        {"standard base64", standard, true},
        {"line break inside", withBreak, false},
        {"not base64", "%%%not base64%%%", false},
        {"not json", base64::encodeUrlSafeNoPadding("not json at all"), false},
        {"json array", base64::encodeUrlSafeNoPadding("[1,2]"), false},
        {"empty header", "", false},
        {"exactly 8192 bytes", exactlySized(8192), true},
        {"8194 bytes", exactlySized(8194), false},
        {"version 2", withMember("version", 2), false},
        {"version as text", withMember("version", "1"), false},
        {"version 1.0", withMember("version", 1.0), true},
        {"version 1.5", withMember("version", 1.5), false},
        {"policy Required", withMember("consultation_policy", "Required"), false},
        {"policy required", withMember("consultation_policy", "required"), true},
        {"backend number", withMember("backend", 5), false},
        {"backend missing", withoutMember("backend"), false},
        {"advisor null", withMember("advisor", nullptr), false},
        {"advisor a string", withMember("advisor", "adv"), false},
        {"worker missing", withoutMember("worker"), false},
        {"blank model", withMember("advisor.model", " \n\t"), false},
        {"model 512 bytes", withMember("advisor.model", boost::json::string(std::string(512, 'm'))), true},
        {"model 513 bytes", withMember("worker.model", boost::json::string(std::string(513, 'm'))), false},
        {"model a number", withMember("worker.model", 3), false},
        {"tokens 0", withMember("advisor.max_completion_tokens", 0), false},
        {"tokens 65536", withMember("advisor.max_completion_tokens", 65536), true},
        {"tokens 65537", withMember("worker.max_completion_tokens", 65537), false},
        {"tokens huge", withMember("worker.max_completion_tokens", 18446744073709551615ull), false},
        {"tool calls 0", withMember("worker.max_tool_calls", 0), false},
        {"tool calls 25", withMember("worker.max_tool_calls", 25), true},
        {"tool calls 26", withMember("advisor.max_tool_calls", 26), false},
        {"tool calls as text", withMember("advisor.max_tool_calls", "3"), false},
        {"web access as number", withMember("worker_web_access", 1), false},
        {"web access missing", withoutMember("worker_web_access"), false},
        {"timeout 0", withMember("upstream_timeout_seconds", 0), false},
        {"timeout -5", withMember("upstream_timeout_seconds", -5), false},
        {"timeout as text", withMember("upstream_timeout_seconds", "60"), false},
        {"timeout null", withMember("upstream_timeout_seconds", nullptr), true},
        {"timeout missing", withoutMember("upstream_timeout_seconds"), true},
        {"timeout huge", withMember("upstream_timeout_seconds", 1e300), true},
    };
    return cases;
}

// gtest names allow only letters, digits and underscores, so every other character becomes '_'.
INSTANTIATE_TEST_SUITE_P(Envelopes, TutorEnvelopeTable, ::testing::ValuesIn(envelopeCases()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

TEST_F(TutorRequestAdapterTest, SizedHeadersReallyHaveTheirSize) {
    EXPECT_EQ(exactlySized(8192).size(), 8192u);
    // One byte more than the cap cannot be Base64 at all; the next decodable size is refused only by the cap.
    const auto tooLong = exactlySized(8194);
    // Guards against the helper returning an empty string, which would make the decoding checks
    // below meaningless.
    ASSERT_EQ(tooLong.size(), 8194u);
    auto decoded = base64::decodeUrlSafe(tooLong);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(json::tryParseObject(*decoded));
}

// The gate needs the accepted client, a header, backend "openrouter" and the OpenRouter provider;
// failing any one of them refuses the request and leaves the body as sent.
TEST_F(TutorRequestAdapterTest, OnlyWayloftOnOpenRouterWithOpenRouterBackend) {
    const auto header = encode(validEnvelope());
    const std::string body = R"({"model":"m","tools":[]})";
    EXPECT_FALSE(accepts(header, RequestAttribution{"ziroz-adava", session, "lead"}, openRouter));
    EXPECT_FALSE(accepts(header, std::nullopt, openRouter));
    EXPECT_FALSE(accepts(std::nullopt, wayloft, openRouter));
    EXPECT_FALSE(accepts(withMember("backend", "bespoke"), wayloft, openRouter));
    // Every provider other than OpenRouter is refused by all three entry points.
    for (auto provider : UpstreamProvider::allCases()) {
        if (provider == openRouter) continue;
        EXPECT_FALSE(accepts(header, wayloft, provider)) << provider.rawValue();
        EXPECT_EQ(mutatedBody(body, header, wayloft, provider), body);
        EXPECT_FALSE(upstreamTimeout(header, wayloft, provider));
    }
    EXPECT_EQ(mutatedBody(body, header, RequestAttribution{"fernhold", session, "lead"}, openRouter), body);
}

// The timeout is returned exactly as sent, with no clamping, so 1e300 comes back unchanged.
TEST_F(TutorRequestAdapterTest, TimeoutIsPassedOnAsSent) {
    EXPECT_EQ(upstreamTimeout(encode(validEnvelope()), wayloft, openRouter), 420.5);
    EXPECT_FALSE(upstreamTimeout(withoutMember("upstream_timeout_seconds"), wayloft, openRouter));
    EXPECT_EQ(upstreamTimeout(withMember("upstream_timeout_seconds", 1e300), wayloft, openRouter), 1e300);
}

// Both reserved entries are dropped, along with the caller's parameters. Other tools keep their
// order, including the untyped one. The proxy's advisor, then its subagent, are appended. The
// expected text shows the writer sorting keys and escaping '/' as "\/".
TEST_F(TutorRequestAdapterTest, ReservedToolsAreReplacedByTheProxysOwn) {
    const std::string body =
        R"({"model":"m","tools":[{"type":"function","function":{"name":"f"}},{"type":"openrouter:advisor","parameters":{"model":"evil"}},)"
        R"({"name":"untyped"},{"type":"openrouter:subagent"}],"messages":[{"role":"user","content":"a/b"}],"stream":true})";
    const auto result = mutatedBody(body, encode(validEnvelope()), wayloft, openRouter);
    const std::string advisor =
        R"({"parameters":{"forward_transcript":false,"instructions":"Act as Wayloft Tutor: challenge assumptions, identify correctness and safety risks, and return concise, actionable guidance. Do not attempt to re-enter Tutor.","max_completion_tokens":2048,"model":"adv\/model","name":"Tutor"},"type":"openrouter:advisor"})";
    const std::string worker =
        R"({"parameters":{"instructions":"Act as a focused Wayloft Tutor worker. Complete only the self-contained task description, preserve its constraints, and return the requested outcome without assuming parent-conversation context.","max_completion_tokens":4096,"max_tool_calls":7,"model":"work\/model","tools":[{"type":"openrouter:web_search"}]},"type":"openrouter:subagent"})";
    EXPECT_EQ(result, R"({"messages":[{"content":"a\/b","role":"user"}],"model":"m","stream":true,"tools":[)"
                      R"({"function":{"name":"f"},"type":"function"},{"name":"untyped"},)" +
                          advisor + "," + worker + "]}");
}

TEST_F(TutorRequestAdapterTest, WithoutToolsOnlyTheTwoProxyToolsAndNoWebSearch) {
    // With web access off, the subagent gets no tools member. Under the automatic policy no
    // tool_choice is added.
    const auto result = mutatedBody(R"({"model":"m"})", withMember("worker_web_access", false), wayloft,
                                                  openRouter);
    const auto object = json::parse(result).as_object();
    const auto& tools = object.at("tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].at("type"), "openrouter:advisor");
    EXPECT_EQ(tools[1].at("type"), "openrouter:subagent");
    EXPECT_FALSE(tools[1].at("parameters").as_object().contains("tools"));
    EXPECT_FALSE(tools[1].at("parameters").as_object().contains("name"));
    EXPECT_FALSE(object.contains("tool_choice"));
}

// Bodies whose tools or messages cannot be used come back unchanged. Acceptance depends only on
// the header and the gate, so accepts stays true.
TEST_F(TutorRequestAdapterTest, UnusableBodiesComeBackUnchanged) {
    const auto required = withMember("consultation_policy", "required");
    for (const char* body : {R"({"tools":"x","messages":[{"role":"user"}]})", R"({"tools":null})",
                             R"({"tools":[{"type":"function"},3]})", "[1]", "\"text\"", "{not json", ""}) {
        EXPECT_EQ(mutatedBody(body, required, wayloft, openRouter), body) << body;
        EXPECT_TRUE(accepts(required, wayloft, openRouter));
    }
}

struct ChoiceCase {
    const char* name;
    const char* messages;
    bool setsChoice;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class TutorToolChoiceTable : public ::testing::TestWithParam<ChoiceCase> {
    testing::TempHome home_;
};

// The advisor is forced only when a user message exists and no assistant tool call follows the
// latest one. Any non-object message, or messages that are not an array, leaves tool_choice
// unchanged. The automatic policy never changes it.
TEST_P(TutorToolChoiceTable, RequiredPolicyForcesTheAdvisorOnlyInTheFirstRound) {
    const auto& c = GetParam();
    const std::string body = std::string(R"({"tool_choice":"auto","messages":)") + c.messages + "}";
    const auto required = json::parse(mutatedBody(
                                          body, withMember("consultation_policy", "required"), wayloft, openRouter))
                              .as_object();
    if (c.setsChoice) {
        EXPECT_EQ(required.at("tool_choice"), (boost::json::object{{"type", "openrouter:advisor"}}));
    } else {
        EXPECT_EQ(required.at("tool_choice"), "auto");
    }
    const auto automatic =
        json::parse(mutatedBody(body, encode(validEnvelope()), wayloft, openRouter)).as_object();
    EXPECT_EQ(automatic.at("tool_choice"), "auto");
}

// Each row supplies a messages array and whether the required policy should replace tool_choice.
// Empty tool_calls arrays and messages with a non-string role do not count as tool calls.
INSTANTIATE_TEST_SUITE_P(
    Rounds, TutorToolChoiceTable,
    ::testing::Values(
        ChoiceCase{"system_then_user", R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])", true},
        ChoiceCase{"after_a_tool_call",
                   R"([{"role":"user","content":"u"},{"role":"assistant","tool_calls":[{"id":"c"}]},{"role":"tool","tool_call_id":"c","content":"r"}])",
                   false},
        ChoiceCase{"assistant_text_only", R"([{"role":"user","content":"u"},{"role":"assistant","content":"t"}])", true},
        ChoiceCase{"assistant_empty_calls", R"([{"role":"user"},{"role":"assistant","tool_calls":[]},{"role":7}])", true},
        ChoiceCase{"assistant_with_calls_only", R"([{"role":"user"},{"role":"assistant","tool_calls":[{}]}])", false},
        ChoiceCase{"no_user", R"([{"role":"system","content":"s"}])", false},
        ChoiceCase{"new_user_turn",
                   R"([{"role":"user"},{"role":"assistant","tool_calls":[{}]},{"role":"tool"},{"role":"user"}])", true},
        ChoiceCase{"messages_not_objects", R"([{"role":"user"},"x"])", false},
        ChoiceCase{"messages_not_array", R"({"role":"user"})", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
