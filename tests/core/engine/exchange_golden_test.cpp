// What the proxy sends upstream and back to the client for a table of requests, pinned
// byte for byte in tests/core/engine/golden/. The request table runs every body through the
// intake of both routes under each provider's rules and each prompt-cache mode; the answer
// table runs whole exchanges through the real server against the fake provider.
//
// To record the fixtures again (only when an outcome is meant to change):
//   CORVANE_RECORD_GOLDEN=1 build/tests/corvane_core_tests --gtest_filter='ExchangeGolden*'
#include "core/compaction/context_compaction_adapter.hpp"
#include "core/engine/anthropic_dispatcher.hpp"
#include "core/engine/chat_entry.hpp"
#include "core/format/base64.hpp"
#include "core/format/digest.hpp"
#include "core/format/body_document.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/translation/request_translation.hpp"
#include "support/proxy_against_fake.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace corvane {
namespace {

using namespace corvane::testing;

// Fixtures are read from the source tree, not the build tree, so recording writes the same files
// that later runs read back and compare against.
const std::filesystem::path goldenFolder = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/core/engine/golden";

// Only the presence of the variable is checked, so setting it to any value switches every table
// from comparing against its fixture to rewriting it.
bool recording() { return std::getenv("CORVANE_RECORD_GOLDEN") != nullptr; }

// Long outcomes are pinned by their digest, so the fixture stays readable.
std::string pinned(const std::string& text) {
    // Outcomes up to 3000 bytes are stored verbatim. Longer ones, such as a request carrying the
    // 70000-character huge-string text, become a hex SHA-256 plus the byte count, so a change
    // still fails the comparison but the diff only shows that something changed.
    if (text.size() <= 3000) return text;
    return "sha256:" + sha256Hex(text) + " (" + std::to_string(text.size()) + " bytes)";
}

// The fixture: "== name" lines, each followed by its outcome, and a blank line.
std::map<std::string, std::string> readFixture(const std::filesystem::path& file) {
    // Each row is "== <name> <length>\n", then exactly length bytes, then a newline, so outcomes
    // may contain newlines or "==" lines of their own. A missing file yields an empty map, which
    // then fails the row-count check.
    std::map<std::string, std::string> rows;
    auto content = testing::fileBytes(file);
    if (!content) return rows;
    std::size_t at = 0;
    while (at < content->size()) {
        auto headEnd = content->find('\n', at);
        std::string head = content->substr(at, headEnd - at);
        // The length is the text after the last space, so names with spaces survive. For example,
        // "== chat openai plain 42" gives length 42 and the name "chat openai plain", taken from
        // offset 3 (after "== ") up to that space.
        auto length = std::stoul(head.substr(head.rfind(' ') + 1));
        std::string name = head.substr(3, head.rfind(' ') - 3);
        rows[name] = content->substr(headEnd + 1, length);
        // Steps past the header's newline, the outcome bytes and the separating newline that
        // writeFixture appends after each outcome.
        at = headEnd + 1 + length + 1;
    }
    return rows;
}

void writeFixture(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps the "\n" separators and outcome bytes untranslated, so the byte counts
    // written match what readFixture slices.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The count written is the outcome's byte length, which is what lets readFixture read outcomes
    // that contain newlines.
    for (const auto& [name, outcome] : rows) out << "== " << name << ' ' << outcome.size() << '\n' << outcome << '\n';
}

void checkAgainstFixture(const std::string& fixtureName, const std::vector<std::pair<std::string, std::string>>& rows) {
    auto file = goldenFolder / fixtureName;
    // GTEST_SKIP returns from this helper, so while recording nothing is compared and the test is
    // reported as skipped rather than passed.
    if (recording()) {
        writeFixture(file, rows);
        GTEST_SKIP() << "recorded " << rows.size() << " rows into " << file;
    }
    auto expected = readFixture(file);
    // Row names become map keys, so two rows with the same name would collapse on reading and trip
    // this count check. The tests therefore build names that differ by route, setup or body.
    ASSERT_EQ(expected.size(), rows.size()) << "the table and " << file << " differ in rows";
    for (const auto& [name, outcome] : rows) {
        auto found = expected.find(name);
        // ASSERT stops at the first row missing from the fixture. Differing outcomes use EXPECT,
        // so every changed row is reported in a single run.
        ASSERT_NE(found, expected.end()) << name;
        EXPECT_EQ(found->second, outcome) << name;
    }
}

// --- The request table -------------------------------------------------------------------

struct RouteSetup {
    // The brace lists in routeSetups fill these members by position, so reordering them changes
    // which option each entry sets. For example, the sixth value is the tutor flag in
    // "openrouter-tutor".
    std::string name;
    UpstreamProvider provider;
    // An entry that stops before this member keeps defaults(). An entry that writes {} here gets a
    // brace-initialized configuration instead, because an explicit initializer overrides the
    // default member initializer.
    PromptCachingConfiguration caching = PromptCachingConfiguration::defaults();
    std::string preferred;
    std::set<std::string> allowed;
    bool wayloftTutor = false;
    HeaderFields extraHeaders;
    bool compaction = false;
};

// Starts from a default-constructed configuration, not defaults(), and sets only the mode and
// whether JSON is canonicalized for the cache.
PromptCachingConfiguration cachingIn(PromptCachingMode mode, bool canonicalize = true) {
    PromptCachingConfiguration configuration;
    configuration.mode = mode;
    configuration.canonicalizeJSONForCache = canonicalize;
    return configuration;
}

// Builds the tutor header value: a fixed JSON configuration with the given consultation policy
// spliced in, encoded as URL-safe base64 without padding. Only "openrouter-tutor" uses it, with
// the policy "required".
std::string tutorHeader(std::string_view policy) {
    return base64::encodeUrlSafeNoPadding(
        R"({"version":1,"backend":"openrouter","consultation_policy":")" + std::string(policy) +
        R"(","advisor":{"model":"a","max_completion_tokens":100,"max_tool_calls":2},)"
        R"("worker":{"model":"w","max_completion_tokens":100,"max_tool_calls":2},)"
        R"("worker_web_access":true,"upstream_timeout_seconds":900})");
}

std::vector<RouteSetup> routeSetups() {
    // Caching is switched off through isEnabled rather than through the mode, so
    // "openai-cache-disabled" and "openai-cache-off" pin two different ways of turning it off.
    PromptCachingConfiguration disabled;
    disabled.isEnabled = false;
    return {
        {"openai", UpstreamProvider::openAI, {}, "gpt-5-mini"},
        {"openai-cache-off", UpstreamProvider::openAI, cachingIn(PromptCachingMode::off)},
        {"openai-cache-disabled", UpstreamProvider::openAI, disabled},
        {"openrouter", UpstreamProvider::openRouter, {}, "anthropic/claude-sonnet-4"},
        {"openrouter-allow-list", UpstreamProvider::openRouter, {}, "m", {"m", "gpt-5"}},
        {"openrouter-tutor", UpstreamProvider::openRouter, {}, "", {}, true},
        {"openrouter-observe", UpstreamProvider::openRouter, cachingIn(PromptCachingMode::observeOnly)},
        {"openrouter-explicit", UpstreamProvider::openRouter, cachingIn(PromptCachingMode::explicitReferenceCache)},
        {"zai", UpstreamProvider::zAI},
        {"zai-no-canonical", UpstreamProvider::zAI, cachingIn(PromptCachingMode::computeCacheHints, false)},
        {"xai", UpstreamProvider::xAI, {}, "grok-4"},
        {"xai-own-conv-id", UpstreamProvider::xAI, {}, "", {}, false, {{"x-grok-conv-id", "mine"}}},
        {"ollama", UpstreamProvider::ollama},
        {"ollama-compaction", UpstreamProvider::ollama, {}, "", {}, false, {}, true},
        {"lmstudio", UpstreamProvider::lmStudio, {}, "local-model"},
        {"minimax", UpstreamProvider::miniMax},
        {"google", UpstreamProvider::google, {}, "gemini-2.5-pro"},
        {"deepseek", UpstreamProvider::deepSeek},
        {"mistral", UpstreamProvider::mistral},
        {"moonshot", UpstreamProvider::moonshot},
        {"cerebras", UpstreamProvider::cerebras},
        {"groq", UpstreamProvider::groq},
        {"omlx", UpstreamProvider::omlx},
    };
}

std::shared_ptr<const ProxyConfiguration> configurationFor(const RouteSetup& setup) {
    // A fixed base URL, session id and timeout keep prepared exchanges the same between runs. The
    // timeout surfaces in chatOutcome through effectiveUpstreamRequestTimeout, and the base URL is
    // printed by messagesOutcome.
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = setup.provider};
    settings.upstreamAPIBaseURL = "http://127.0.0.1:9/v1";
    settings.preferredAnthropicUpstreamModel = setup.preferred;
    settings.allowedModels = setup.allowed;
    settings.promptCaching = setup.caching;
    settings.sessionID = "proxy-session";
    settings.upstreamRequestTimeout = 45;
    // Only setups marked for compaction turn it on; every other setup keeps the settings' own
    // default.
    if (setup.compaction) settings.contextCompaction = ContextCompactionConfiguration::enabled();
    return std::make_shared<const ProxyConfiguration>(ProxyConfiguration(settings));
}

// Opens and then closes depth brackets; depth 3 gives "[[[]]]". The bodies nest it 508, 510 and
// 600 levels inside their outer object, to pin how the intake treats each depth.
std::string deeplyNested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::pair<std::string, std::string>> chatBodies() {
    // This is far over pinned's 3000-byte threshold, so any outcome that carries this text is
    // recorded as a digest.
    const std::string hugeText(70000, 'x');
    // Each body probes one intake case: spacing and escapes, how stream is read, model aliases and
    // gaps, duplicate keys, extreme numbers, surrogates, key order, cache hints, tools, provider
    // parameters, and malformed or non-object input. Each body's name becomes part of its row
    // name.
    return {
        {"plain", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        {"spaced-escapes",
         " { \"model\" : \"gpt-5\", \"messages\" : [ { \"role\":\"user\", \"content\":\"a\\/b \\u00e9 \\n\" } ],"
         " \"max_tokens\" : 10, \"temperature\" : 1.0, \"top_p\": 0.5e0 } "},
        {"stream", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}],"temperature":2})"},
        {"stream-number", R"({"stream":1.0,"model":"m","messages":[]})"},
        {"stream-options", R"({"model":"m","stream":true,"stream_options":{"include_usage":false},"messages":[]})"},
        {"alias", R"({"model":"corvane-active","messages":[{"role":"user","content":"hi"}],"max_tokens":5})"},
        {"no-model", R"({"messages":[{"role":"user","content":"hi"}]})"},
        {"model-not-string", R"({"model":7,"messages":[]})"},
        {"duplicate-keys", R"({"model":"x","stream":true,"model":"m","stream":false,"messages":[]})"},
        {"numbers",
         R"({"model":"m","a":-0.0,"b":1e400,"c":1.5e300,"d":12345678901234567890,"e":1E2,"f":-9223372036854775809,)"
         R"("g":0.1,"h":5e-324,"temperature":0.7,"messages":[]})"},
        {"whole-numbers",
         R"({"model":"m","a":-0.0,"c":1.5e300,"d":12345678901234567890,"e":1E2,"f":-9223372036854775809,"g":0.1,)"
         R"("h":5e-324,"i":1e21,"j":123456789012345678901234567890,"temperature":2.0,"top_p":1.0,"max_tokens":100.0,)"
         R"("stream":true,"messages":[]})"},
        {"lone-surrogate", R"({"model":"m","messages":[{"role":"user","content":"\ud800 and \udc00"}]})"},
        {"surrogate-pair", R"({"model":"m","messages":[{"role":"user","content":"\ud83d\ude00 \u0000 \u2028"}]})"},
        {"unsorted",
         R"({"z":{"y":1,"b":[{"d":1,"c":2}]},"model":"anthropic/claude-x","messages":[{"role":"user","content":"q"}],)"
         R"("a":null,"max_tokens":3})"},
        {"cache-hints",
         R"({"model":"m","session_id":"s","prompt_cache_key":"k","messages":[{"role":"user","content":[)"
         R"({"type":"text","text":"t","cache_control":{"type":"ephemeral"}}]}]})"},
        {"blank-cache-key", R"({"model":"m","prompt_cache_key":"  ","messages":[]})"},
        {"billing-line",
         R"({"model":"m","messages":[{"role":"system","content":"x-anthropic-billing-header: cc=1\nYou are helpful."},)"
         R"({"role":"user","content":"hi"}]})"},
        {"tools",
         R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","tool_calls":[{"id":"1"}]},)"
         R"({"role":"tool","content":"r"},{"role":"user","content":"b"}],)"
         R"("tools":[{"type":"function","function":{"name":"f"}},{"type":"openrouter:advisor"}]})"},
        {"tools-not-objects", R"({"model":"m","messages":[{"role":"user","content":"a"}],"tools":[1]})"},
        {"provider-parameters",
         R"({"model":"kimi-k3","thinking":{"type":"enabled"},"max_tokens":9,"temperature":-1,"parallel_tool_calls":true,)"
         R"("logprobs":true,"top_logprobs":2,"seed":1,"stream_options":null,"store":true,"messages":[]})"},
        {"already-canonical", R"({"messages":[],"model":"m"})"},
        {"huge-string", R"({"model":"m","messages":[{"role":"user","content":")" + hugeText + R"("}]})"},
        {"array", R"([{"model":"m"}])"},
        {"string", R"("text")"},
        {"invalid", R"({"model":"m",)"},
        {"trailing", R"({"model":"m"} {})"},
        {"too-deep", R"({"model":"m","x":)" + deeplyNested(600) + "}"},
        {"deep-but-allowed", R"({"model":"m","x":)" + deeplyNested(510) + "}"},
        {"invalid-utf8", "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]}"},
        {"empty", ""},
    };
}

std::vector<std::pair<std::string, std::string>> messagesBodies() {
    // Shared by agent-turn and agent-turn-stream, so those two bodies differ only in their leading
    // fields and system prompt.
    const std::string tools =
        R"("tools":[{"name":"read","description":"reads","input_schema":{"type":"object","properties":{"p":{"type":"string"}}}}])";
    const std::string turns =
        R"("messages":[{"role":"user","content":"list files"},)"
        R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"read","input":{"p":"\/a"}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"file a"},{"type":"text","text":"next"}]}])";
    // These cover the same kinds of cases as chatBodies, plus an agent turn with tool use and tool
    // results, and a tool schema nested 508 levels deep.
    return {
        {"plain", R"({"model":"claude-sonnet-4","max_tokens":100,"messages":[{"role":"user","content":"hi"}]})"},
        {"agent-turn", R"({"model":"claude-sonnet-4","max_tokens":1024,"temperature":1.0,"system":[{"type":"text","text":"You are an agent."}],)" +
                           tools + "," + turns + "}"},
        {"agent-turn-stream", R"({"stream":true,"model":"claude-sonnet-4","max_tokens":1024,"system":"Be brief.",)" + tools +
                                  "," + turns + "}"},
        {"alias", R"({"model":"corvane-active","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})"},
        {"no-model", R"({"max_tokens":10,"messages":[{"role":"user","content":"hi"}]})"},
        {"unsorted-extras",
         R"({"z":1,"model":"claude-x","metadata":{"user_id":"u"},"top_k":5,"thinking":{"type":"enabled","budget_tokens":10},)"
         R"("cache_control":{"type":"ephemeral"},"messages":[{"role":"user","content":"q"}],"max_tokens":2,"temperature":3})"},
        {"duplicate-keys", R"({"model":"x","model":"claude-y","stream":true,"stream":false,"messages":[]})"},
        {"numbers", R"({"model":"claude-x","max_tokens":1e2,"temperature":-0.0,"top_p":1e400,"messages":[]})"},
        {"whole-numbers", R"({"model":"claude-x","max_tokens":1e2,"temperature":-0.0,"top_p":1.0,"top_k":4.0,)"
                          R"("messages":[{"role":"user","content":"hi"}]})"},
        {"deep-tool-schema", R"({"model":"claude-x","tools":[{"name":"t","input_schema":{"type":"object","x":)" +
                                 deeplyNested(508) + R"(}}],"messages":[{"role":"user","content":"hi"}]})"},
        {"array", R"([])"},
        {"invalid", R"({"model")"},
        {"too-deep", R"({"model":"claude-x","metadata":)" + deeplyNested(600) + "}"},
        {"invalid-utf8", "{\"model\":\"claude-x\",\"messages\":[{\"role\":\"user\",\"content\":\"\xc3\x28\"}]}"},
    };
}

std::string headersText(const HeaderFields& headers) {
    std::string text;
    // Emits headers in vector order, one "name: value" line each, so both their order and any
    // repeated names are pinned.
    for (const auto& [name, value] : headers) text += name + ": " + value + "\n";
    return text;
}

std::string cacheText(const std::shared_ptr<PromptCacheRequestContext>& context) {
    auto outcome = context->outcome();
    // "none" means the cache step recorded no outcome for this request. Otherwise it prints the
    // strategy name and whether that strategy changed the body.
    if (!outcome) return "cache: none\n";
    return "cache: " + outcome->strategy + (outcome->applied ? " applied\n" : " unchanged\n");
}

HeaderFields headersFor(const RouteSetup& setup) {
    // Every request carries these two headers. The tutor header is added only for tutor setups,
    // and extra headers go last; for example, "xai-own-conv-id" appends "x-grok-conv-id: mine".
    HeaderFields headers{{"Content-Type", "application/json"}, {"X-Custom", "kept"}};
    if (setup.wayloftTutor) headers.emplace_back("X-Wayloft-Tutor", tutorHeader("required"));
    for (const auto& header : setup.extraHeaders) headers.push_back(header);
    return headers;
}

std::optional<RequestAttribution> attributionFor(const RouteSetup& setup) {
    // Attribution follows the tutor flag, so only "openrouter-tutor" prepares requests with it.
    if (!setup.wayloftTutor) return std::nullopt;
    return RequestAttribution{"wayloft", "0f8fad5b-d9cb-469f-a165-70867728950e", "lead"};
}

std::string chatOutcome(const RouteSetup& setup, const std::string& body) {
    // A fresh cache context per call keeps one row's cache outcome from carrying into the next.
    auto context = std::make_shared<PromptCacheRequestContext>();
    auto result = prepareChatCompletions(configurationFor(setup), "POST", headersFor(setup), body,
                                         "/v1/chat/completions", attributionFor(setup), context);
    // An HttpReply means the intake answered the client itself, so the row pins its status and
    // body instead of an upstream request.
    if (auto* reply = std::get_if<HttpReply>(&result))
        return "reply " + std::to_string(reply->status) + "\n" + reply->body;
    const auto& exchange = std::get<ChatExchange>(result);
    std::ostringstream out;
    // Booleans print as 0 or 1. "original kept" shows whether the exchange's original body still
    // equals the input byte for byte, and the upstream body comes last, passed through pinned.
    out << "stream: " << exchange.stream << " tutor: " << exchange.tracksTutor
        << " model: " << exchange.requestModel.value_or("<none>")
        << " timeout: " << exchange.config->effectiveUpstreamRequestTimeout() << "\n"
        << headersText(exchange.headers) << cacheText(context) << "original kept: " << (exchange.originalBody == body)
        << "\n"
        << pinned(exchange.body);
    return out.str();
}

// Has the same shape as chatOutcome, but for the messages route, adding the road taken and the
// model before and after resolution.
std::string messagesOutcome(const RouteSetup& setup, const std::string& body) {
    auto context = std::make_shared<PromptCacheRequestContext>();
    auto result =
        prepareAnthropicMessages(configurationFor(setup), headersFor(setup), body, attributionFor(setup), context);
    if (auto* reply = std::get_if<HttpReply>(&result))
        return "reply " + std::to_string(reply->status) + "\n" + reply->body;
    const auto& exchange = std::get<AnthropicExchange>(result);
    std::ostringstream out;
    // Only two roads are told apart; any road other than translated prints as passthrough.
    out << "road: " << (exchange.road == AnthropicExchange::Road::translated ? "translated" : "passthrough")
        << " stream: " << exchange.stream << " original model: " << exchange.originalModel
        << " target model: " << exchange.translationContext.resolvedUpstreamModel
        << " base: " << exchange.config->upstreamAPIBaseURL << "\n"
        << headersText(exchange.headers) << cacheText(context) << "original kept: " << (exchange.originalBody == body)
        << "\n"
        << pinned(exchange.body);
    return out.str();
}

class ExchangeGolden : public ::testing::Test {
protected:
    // Each test gets its own TempHome for the whole of its run.
    TempHome home;
};

TEST_F(ExchangeGolden, RequestsSentUpstreamStayByteIdentical) {
    // 23 setups times 30 chat bodies plus 14 messages bodies gives 1012 rows, each named by route,
    // setup and body.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& setup : routeSetups()) {
        for (const auto& [name, body] : chatBodies())
            rows.emplace_back("chat " + setup.name + " " + name, chatOutcome(setup, body));
        for (const auto& [name, body] : messagesBodies())
            rows.emplace_back("messages " + setup.name + " " + name, messagesOutcome(setup, body));
    }
    checkAgainstFixture("requests.txt", rows);
}

// --- Compaction with a ruleset of its own --------------------------------------------------
//
// The built-in ruleset compacts nothing, so the translated route's compaction step is pinned
// here with a small ruleset: the step, then the translation and the write the dispatcher does.

const std::string wallIntro = "WALL-A opening line.\nWALL-B second sentinel.\n";
const std::string sectionOne = "# One\nfirst section text\n";
const std::string sectionTwo = "# Two\nsecond section text\n";

// Each section entry pairs a heading with the digest of that section's exact text and a
// replacement. The bodies below alter section text (CRLF line ends, new wording) against these
// digests, and the WALL-A and WALL-B strings appear in five of the eight bodies.
ContextCompactionRuleset syntheticRuleset() {
    return ContextCompactionRuleset{7,
                                    {"WALL-A", "WALL-B"},
                                    10,
                                    {{"one", "# One\n", sha256Hex(sectionOne), "# One\n[1]\n"},
                                     {"two", "# Two\n", sha256Hex(sectionTwo), "# Two\n[2]\n"}}};
}

std::vector<std::pair<std::string, std::string>> compactionBodies() {
    // json::write of a string value yields a quoted JSON literal with newlines escaped, so
    // multi-line prompts can be spliced into the body text.
    const auto quoted = [](const std::string& text) { return json::write(boost::json::value(text)); };
    const std::string turn = R"("messages":[{"role":"user","content":"hi"}])";
    // Used only by system-blocks, where the first text block starts with it before the wall lines,
    // and the second block holds both sections with a cache_control mark.
    const std::string billing = "x-anthropic-billing-header: cc_version=1; cch=aaa;\n";
    return {
        {"system-string", R"({"model":"claude-x","max_tokens":10,"system":)" + quoted(wallIntro + sectionOne + sectionTwo) +
                              "," + turn + "}"},
        {"system-blocks", R"({"model":"claude-x","max_tokens":10,"system":[{"type":"text","text":)" +
                              quoted(billing + wallIntro) + R"(},{"type":"text","text":)" +
                              quoted(sectionOne + sectionTwo) + R"(,"cache_control":{"type":"ephemeral"}}],)" + turn + "}"},
        {"system-crlf", R"({"model":"claude-x","system":)" +
                            quoted(wallIntro + "# One\r\nfirst section text\r\n" + sectionTwo) + "," + turn + "}"},
        {"section-changed", R"({"model":"claude-x","system":)" +
                                quoted(wallIntro + sectionOne + "# Two\nanother text\n") + "," + turn + "}"},
        {"no-sentinels", R"({"model":"claude-x","system":)" + quoted(sectionOne + sectionTwo) + "," + turn + "}"},
        {"short", R"({"model":"claude-x","system":"WALL-A\nWALL-B",)" + turn + "}"},
        {"no-system", "{" + turn + R"(,"model":"claude-x"})"},
        {"system-not-text", R"({"model":"claude-x","system":[{"type":"image"},7],)" + turn + "}"},
    };
}

std::string compactionOutcome(UpstreamProvider provider, const std::string& body, ContextCompactionCache& cache) {
    // The document borrows the body, and applyToRequest edits its object in place, so the
    // translation below works on the compacted request.
    auto document = BodyDocument::borrowing(body);
    auto& object = document.object();
    auto mutation = ContextCompactionAdapter::applyToRequest(object, provider, ContextCompactionConfiguration::enabled(),
                                                             syntheticRuleset(), cache);
    // The translation uses a fixed target model and a null third member, so rows differ only by
    // provider and body.
    AnthropicTranslator::TranslationContext context{provider, "local-model", nullptr};
    auto payload = AnthropicTranslator::requestToOpenAI(object, context).payload;
    std::ostringstream out;
    // Records the strategy, whether it was applied, the UTF-8 byte counts before and after, each
    // note, and finally the written translated payload.
    out << mutation.strategy << (mutation.applied ? " applied" : " unchanged") << " bytes "
        << mutation.originalUTF8Bytes << " -> " << mutation.compactedUTF8Bytes << "\n";
    for (const auto& note : mutation.notes) out << "note: " << note << "\n";
    out << BodyDocument::written(std::move(payload)).take();
    return out.str();
}

TEST_F(ExchangeGolden, CompactionWithASyntheticRulesetStaysByteIdentical) {
    std::vector<std::pair<std::string, std::string>> rows;
    // 4 providers times 8 bodies times two runs gives 64 rows.
    const std::vector<std::pair<std::string, UpstreamProvider>> providers = {
        {"ollama", UpstreamProvider::ollama},
        {"lmstudio", UpstreamProvider::lmStudio},
        {"omlx", UpstreamProvider::omlx},
        {"openrouter", UpstreamProvider::openRouter}};
    for (const auto& [providerName, provider] : providers) {
        // Each provider gets a fresh cache with capacity 16, so its first run of every body starts
        // without entries left by another provider.
        ContextCompactionCache cache(16);
        for (const auto& [name, body] : compactionBodies()) {
            rows.emplace_back("compaction " + providerName + " " + name, compactionOutcome(provider, body, cache));
            // The same body again is answered from the cache.
            rows.emplace_back("compaction " + providerName + " " + name + " again",
                              compactionOutcome(provider, body, cache));
        }
    }
    checkAgainstFixture("compaction.txt", rows);
}

// --- The answer table --------------------------------------------------------------------

// Identifiers and times that differ on every run.
std::string masked(std::string text) {
    // The pattern is static, so it compiles once. It matches msg_ and chatcmpl- identifiers,
    // UUID-shaped text and "created" timestamps; for example, "id":"chatcmpl-1" becomes
    // "id":"<v>".
    static const std::regex volatileParts(
        R"(msg_[A-Za-z0-9_-]+|chatcmpl-[A-Za-z0-9_-]+|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|"created":[0-9]+)");
    // Only the client-facing response body is masked in the answer table; the upstream request is
    // pinned as sent.
    return std::regex_replace(text, volatileParts, "<v>");
}

struct AnswerCase {
    std::string name;
    UpstreamProvider provider;
    std::string path;
    std::string body;
    FakeReply reply;
    // Only the last answer case leaves standard routing, and the answer test copies this value
    // into the proxy's settings.
    MiniMaxRoutingMode miniMaxRouting = MiniMaxRoutingMode::standard;
};

std::string toolCallAnswer() {
    // A buffered answer with text, reasoning, one tool call, and usage that includes cost and
    // cached tokens, so the relay's handling of each part is pinned.
    return R"({"id":"chatcmpl-1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":"Let me look.","reasoning_content":"thinking","tool_calls":[{"id":"call_1","type":"function","function":)"
           R"({"name":"read","arguments":"{\"p\":\"\/a\"}"}}]},"finish_reason":"tool_calls"}],)"
           R"("usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"cost":0.0015,)"
           R"("prompt_tokens_details":{"cached_tokens":60}}})";
}

std::vector<std::string> toolStreamLines() {
    // Text arrives in two deltas and the tool call's arguments in two pieces, "{\"p\"" then ":1}".
    // These are followed by a finish reason, a usage-only chunk with empty choices, and the [DONE]
    // line.
    return {
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"He"}}]})",
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"llo"}}]})",
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"p\""}}]}}]})",
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
        R"(data: {"id":"c","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"(data: {"id":"c","model":"m","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})",
        "data: [DONE]",
    };
}

// An Anthropic event stream with MiniMax's extra members, an empty role and a foreign stop reason.
std::vector<std::string> anthropicStreamLines() {
    // Each entry holds an event line and its data line. The message_delta reports output_tokens as
    // 2.0 rather than as a whole-number literal.
    return {
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"","model":"mm","content":[],)"
        R"("stop_reason":null,"usage":{"input_tokens":5,"output_tokens":1,"cache_read_input_tokens":2}},"base_resp":{"status_code":0}})",
        "event: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"He\u00e9 \/ 1.50"}})",
        "event: content_block_stop\n"
        R"(data: {"type":"content_block_stop","index":0,"input_sensitive":false})",
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"stop","stop_sequence":null},"usage":{"output_tokens":2.0}})",
        "event: message_stop\n"
        R"(data: {"type":"message_stop"})",
    };
}

std::vector<AnswerCase> answerCases() {
    // Buffered and streamed variants of each route differ only by "stream":true; the messages
    // bodies also differ in whether a tool is declared.
    const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    const std::string chatStream = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const std::string messages =
        R"({"model":"claude-x","max_tokens":50,"messages":[{"role":"user","content":"hi"}],)"
        R"("tools":[{"name":"read","input_schema":{"type":"object"}}]})";
    const std::string messagesStream =
        R"({"model":"claude-x","stream":true,"max_tokens":50,"messages":[{"role":"user","content":"hi"}]})";
    // An answer already in the messages format, used only by the passthrough buffered case.
    const std::string anthropicAnswer =
        R"({"id":"msg_1","type":"message","role":"assistant","model":"deepseek-chat","content":[{"type":"text","text":"ok"}],)"
        R"("stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":2}})";
    // Cases cover buffered and streamed answers on the chat route and on both roads of the
    // messages route, including non-JSON bodies and a 429 error.
    return {
        {"chat buffered openai", UpstreamProvider::openAI, "/v1/chat/completions", chat, FakeReply::json(200, toolCallAnswer())},
        {"chat buffered openrouter", UpstreamProvider::openRouter, "/v1/chat/completions", chat,
         FakeReply::json(200, toolCallAnswer())},
        {"chat buffered not json", UpstreamProvider::openAI, "/v1/chat/completions", chat,
         FakeReply::text(200, "plain words")},
        {"chat buffered provider error", UpstreamProvider::openAI, "/v1/chat/completions", chat,
         FakeReply::json(429, R"({"error":{"message":"slow down","type":"rate_limit"}})")},
        {"chat streamed openai", UpstreamProvider::openAI, "/v1/chat/completions", chatStream,
         FakeReply::eventStream(toolStreamLines())},
        {"chat streamed minimax", UpstreamProvider::miniMax, "/v1/chat/completions", chatStream,
         FakeReply::eventStream(toolStreamLines())},
        {"messages translated buffered", UpstreamProvider::openAI, "/v1/messages", messages,
         FakeReply::json(200, toolCallAnswer())},
        {"messages translated buffered not json", UpstreamProvider::openAI, "/v1/messages", messages,
         FakeReply::text(200, "{oops")},
        {"messages translated streamed", UpstreamProvider::openRouter, "/v1/messages", messagesStream,
         FakeReply::eventStream(toolStreamLines())},
        {"messages passthrough buffered", UpstreamProvider::deepSeek, "/v1/messages", messages,
         FakeReply::json(200, anthropicAnswer)},
        {"messages passthrough streamed", UpstreamProvider::deepSeek, "/v1/messages", messagesStream,
         FakeReply::eventStream(anthropicStreamLines())},
        {"messages passthrough streamed minimax", UpstreamProvider::miniMax, "/v1/messages", messagesStream,
         FakeReply::eventStream(anthropicStreamLines()), MiniMaxRoutingMode::anthropicPassthrough},
    };
}

TEST_F(ExchangeGolden, AnswersRelayedToTheClientStayByteIdentical) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto& answer : answerCases()) {
        // A new proxy and fake upstream per case means each fake holds only the single reply
        // queued below, and its request log starts empty.
        ProxyAgainstFake proxy(answer.provider, nullptr,
                               [&](ProxyConfigurationSettings& settings) { settings.miniMaxRoutingMode = answer.miniMaxRouting; });
        proxy.upstream.enqueue(answer.reply);
        auto response = proxy.exchange(answer.path, answer.body);
        ASSERT_TRUE(response) << answer.name;
        auto seen = proxy.upstream.requests();
        // Exactly one upstream request is expected per case, so the row can pin that single
        // request.
        ASSERT_EQ(seen.size(), 1u) << answer.name;
        // The row pins the upstream target and body exactly as sent, then the client-facing status
        // and the masked body.
        std::string outcome = "sent " + seen[0].target + "\n" + seen[0].body + "\nstatus " +
                              std::to_string(response->status) + "\n" + masked(response->body);
        rows.emplace_back(answer.name, outcome);
    }
    checkAgainstFixture("answers.txt", rows);
}

}  // namespace
}  // namespace corvane
