/*
 * Tests requestToOpenAI, which turns an Anthropic Messages request object into an OpenAI
 * chat-completions payload, together with sanitizedResponseFormatName and joinedConversationText.
 * Called with only the request, it returns the payload object directly. Called with a
 * TranslationContext of provider, resolved model and a third pointer member, it returns a result
 * whose payload member holds the payload. Parameterized suites cover message conversion,
 * tool_choice and response_format. The last suite checks provider-specific rules that change the
 * payload the generic mapping built.
 */
#include "core/translation/request_translation.hpp"

#include "core/format/json.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace corvane::AnthropicTranslator {
namespace {

// Parses text and takes the result as an object; boost::json's as_object throws when the parse
// result is not an object.
boost::json::object object(std::string_view text) { return json::parse(text).as_object(); }


// Accepts only 36-character text with hyphens at positions 8, 13, 18 and 23 and upper-case hex
// digits everywhere else, so a lower-case id fails.
bool isUpperUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

class RequestTranslationTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

// One message-conversion case: name becomes the test-name suffix, and expectedMessages is the
// complete messages array the payload must hold.
struct MessagesCase {
    const char* name;
    const char* request;
    const char* expectedMessages;
};

class RequestMessagesTest : public ::testing::TestWithParam<MessagesCase> {
protected:
    testing::TempHome home;
};

// Some cases pin small details. In tool_use_with_text the arguments text keeps the slash escaped
// as \/. In tool_result_without_matching_call_or_id, text parts of a result's content are joined
// by newlines, including a part that has text but no type, and a result with no id gets an empty
// tool_call_id. In only_tool_results, a result's tool_call_id member is used as its id.
TEST_P(RequestMessagesTest, TranslatesMessagesAsExpected) {
    const auto& c = GetParam();
    // The one-argument overload, with no provider context.
    const auto payload = requestToOpenAI(object(c.request));
    ASSERT_TRUE(payload.contains("messages")) << c.name;
    // The whole array is compared, so extra or reordered messages fail, and the actual array is
    // printed on failure.
    EXPECT_EQ(payload.at("messages"), json::parse(c.expectedMessages))
        << c.name << ": " << json::write(payload.at("messages"));
}

// An empty system string still makes a system message, and system text blocks join with a newline.
// A system array or messages array holding any non-object is dropped whole. A missing role
// defaults to user, and other roles are copied unchecked. tool_result blocks become tool messages
// placed ahead of the user's text, and images inside them follow as a user message. Malformed
// images are dropped. An empty user message disappears, while an empty assistant message keeps its
// role. Thinking is wrapped in tags.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestMessagesTest,
    ::testing::Values(
        MessagesCase{"system_string_even_empty", R"({"system":"","messages":[]})", R"([{"role":"system","content":""}])"},
        MessagesCase{"system_blocks_joined_and_cache_control_dropped",
                     R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"text","text":"B"}],"messages":[]})",
                     R"([{"role":"system","content":"A\nB"}])"},
        MessagesCase{"system_array_without_text_block", R"({"system":[{"type":"image","source":{}}],"messages":[]})", "[]"},
        MessagesCase{"system_array_with_non_object_ignored", R"({"system":[{"type":"text","text":"A"},3]})", "[]"},
        MessagesCase{"system_of_other_type_ignored", R"({"system":42,"messages":[{"role":"user","content":"hi"}]})",
                     R"([{"role":"user","content":"hi"}])"},
        MessagesCase{"string_content", R"({"messages":[{"role":"user","content":"Hello"}]})",
                     R"([{"role":"user","content":"Hello"}])"},
        MessagesCase{"empty_message_object", R"({"messages":[{}]})", R"([{"role":"user","content":""}])"},
        MessagesCase{"role_missing_defaults_to_user", R"({"messages":[{"content":"x"}]})", R"([{"role":"user","content":"x"}])"},
        MessagesCase{"role_copied_unchecked", R"({"messages":[{"role":"narrator","content":"x","extra":1}]})",
                     R"([{"role":"narrator","content":"x"}])"},
        MessagesCase{"content_of_other_type", R"({"messages":[{"role":"user","content":7}]})", R"([{"role":"user","content":""}])"},
        MessagesCase{"content_array_with_non_object", R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},"b"]}]})",
                     R"([{"role":"user","content":""}])"},
        MessagesCase{"tool_result_before_text_stays_first",
                     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true},{"type":"text","text":"next"}]}]})",
                     R"([{"role":"tool","tool_call_id":"t1","content":"ok"},{"role":"user","content":"next"}])"},
        MessagesCase{"tool_result_after_text_moves_first",
                     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"n","input":{}}]},
                                     {"role":"user","content":[{"type":"text","text":"before"},{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}]})",
                     R"([{"role":"assistant","tool_calls":[{"id":"t1","type":"function","function":{"name":"n","arguments":"{}"}}]},
                         {"role":"tool","tool_call_id":"t1","content":"ok"},{"role":"user","content":"before"}])"},
        MessagesCase{"two_results_with_text_between",
                     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"text","text":"mid"},
                                                             {"type":"tool_result","tool_use_id":"b","content":"2"},{"type":"text","text":"end"}]}]})",
                     R"([{"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":"2"},
                         {"role":"user","content":"midend"}])"},
        MessagesCase{"base64_and_url_images_in_block_order",
                     R"({"messages":[{"role":"user","content":[{"type":"text","text":"Look:"},
                         {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},
                         {"type":"text","text":"and"},{"type":"image","source":{"type":"url","url":"https://example.test/cat.jpg"}}]}]})",
                     R"([{"role":"user","content":[{"type":"text","text":"Look:"},
                         {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},
                         {"type":"text","text":"and"},{"type":"image_url","image_url":{"url":"https://example.test/cat.jpg"}}]}])"},
        MessagesCase{"image_only_user_message",
                     R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}}]}]})",
                     R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA"}}]}])"},
        MessagesCase{"images_inside_tool_results_follow_the_tool_messages",
                     R"({"messages":[{"role":"user","content":[
                         {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}}]},
                         {"type":"tool_result","tool_use_id":"b","content":[{"type":"image","source":{"type":"url","url":"https://example.test/b.png"}}],"is_error":true},
                         {"type":"text","text":"what now?"}]}]})",
                     R"([{"role":"tool","tool_call_id":"a","content":"shot"},{"role":"tool","tool_call_id":"b","content":""},
                         {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}},
                                                   {"type":"image_url","image_url":{"url":"https://example.test/b.png"}}]},
                         {"role":"user","content":"what now?"}])"},
        MessagesCase{"malformed_images_and_documents_dropped",
                     R"({"messages":[{"role":"user","content":[{"type":"text","text":"t"},
                         {"type":"image","source":{"type":"base64","data":"AAAA"}},
                         {"type":"image","source":{"type":"base64","media_type":7,"data":"AAAA"}},
                         {"type":"image","source":{"type":"base64","media_type":"image/png","data":["AA"]}},
                         {"type":"image","source":{"type":"base64","media_type":"image/png;x,y","data":"AA"}},
                         {"type":"image","source":{"type":"base64","media_type":"image/png","data":""}},
                         {"type":"image","source":{"type":"url","url":5}},{"type":"image","source":{"type":"file","file_id":"f"}},
                         {"type":"image","source":"AAAA"},{"type":"image"},
                         {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}]}]})",
                     R"([{"role":"user","content":"t"}])"},
        MessagesCase{"odd_tool_result_content_shapes",
                     R"({"messages":[{"role":"user","content":[
                         {"type":"tool_result","tool_use_id":"a","content":[{"type":"image","source":{"type":"base64"}},{"type":"image","source":[1]}]},
                         {"type":"tool_result","tool_use_id":"b","content":[{"type":"image","source":{"type":"url","url":"u"}},3]},
                         {"type":"tool_result","tool_use_id":"c","content":{"type":"image"}}]}]})",
                     R"([{"role":"tool","tool_call_id":"a","content":""},{"role":"tool","tool_call_id":"b","content":""},
                         {"role":"tool","tool_call_id":"c","content":""}])"},
        MessagesCase{"assistant_images_dropped",
                     R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"image","source":{"type":"url","url":"u"}}]}]})",
                     R"([{"role":"assistant","content":"x"}])"},
        MessagesCase{"only_tool_results", R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_call_id":"b"}]}]})",
                     R"([{"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","tool_call_id":"b","content":""}])"},
        MessagesCase{"tool_result_without_matching_call_or_id", R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"image","source":{}},{"text":"b"}]}]}]})",
                     R"([{"role":"tool","tool_call_id":"","content":"a\nb"}])"},
        MessagesCase{"malformed_image_only_user_message_disappears", R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AAAA"}}]}]})", "[]"},
        MessagesCase{"unknown_blocks_dropped", R"({"messages":[{"role":"user","content":[{"type":"document"},{"kind":"x"},{"type":"text","text":"t"},{"type":7}]}]})",
                     R"([{"role":"user","content":"t"}])"},
        MessagesCase{"thinking_then_text_joined_with_newline",
                     R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"s"},{"type":"text","text":"done"}]}]})",
                     R"([{"role":"assistant","content":"<thinking>plan</thinking>\ndone"}])"},
        MessagesCase{"thinking_from_text_member", R"({"messages":[{"role":"assistant","content":[{"type":"thinking","text":"p"}]}]})",
                     R"([{"role":"assistant","content":"<thinking>p</thinking>"}])"},
        MessagesCase{"empty_thinking_dropped", R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":""},{"type":"text","text":"x"}]}]})",
                     R"([{"role":"assistant","content":"x"}])"},
        MessagesCase{"text_parts_concatenated", R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hello"},{"type":"text","text":"World"}]}]})",
                     R"([{"role":"user","content":"HelloWorld"}])"},
        MessagesCase{"empty_assistant_content", R"({"messages":[{"role":"assistant","content":[]}]})", R"([{"role":"assistant"}])"},
        MessagesCase{"empty_user_content", R"({"messages":[{"role":"user","content":[]}]})", "[]"},
        MessagesCase{"tool_use_with_text",
                     R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a/b"}}]}]})",
                     R"([{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\\/b\"}"}}]}])"},
        MessagesCase{"tool_use_input_not_object", R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":"text"}]}]})",
                     R"([{"role":"assistant","tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":"{}"}}]}])"},
        MessagesCase{"tool_use_input_array", R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","input":[1,2]}]}]})",
                     R"([{"role":"assistant","tool_calls":[{"id":"t","type":"function","function":{"name":"","arguments":"[1,2]"}}]}])"},
        MessagesCase{"messages_with_non_object_element_ignored_whole", R"({"system":"S","messages":[{"role":"user","content":"a"},1]})",
                     R"([{"role":"system","content":"S"}])"},
        MessagesCase{"messages_not_array", R"({"messages":"hello"})", "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool_use with no id gets a generated 36-character upper-case id, and a missing input becomes
// the arguments text "{}".
TEST_F(RequestTranslationTest, ToolUseWithoutIdGetsUpperCaseUuidAndEmptyArguments) {
    const auto payload = requestToOpenAI(object(R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"x"}]}]})"));
    const auto& call = payload.at("messages").at(0).at("tool_calls").at(0).as_object();
    // The id is passed as a C string, which converts to the string_view that isUpperUuid takes.
    EXPECT_TRUE(isUpperUuid(call.at("id").as_string().c_str())) << call.at("id");
    EXPECT_EQ(call.at("function").at("arguments"), "{}");
}

TEST_F(RequestTranslationTest, ScalarMembersAndStopSequences) {
    const auto payload = requestToOpenAI(object(R"({
        "model":"claude-x","max_tokens":1024,"temperature":"warm","top_p":0.5,"top_k":5,
        "stop_sequences":["END","STOP"],"stream":true,"metadata":{"user_id":"u"},
        "thinking":{"type":"enabled","budget_tokens":100},"service_tier":"auto","unknown":1,
        "messages":[]})"));
    // The exact comparison pins down the payload. temperature is copied even as the string "warm",
    // and stop_sequences becomes stop. top_k, metadata, thinking, service_tier and unknown are all
    // dropped. Without tools, no tool_choice appears either.
    EXPECT_EQ(boost::json::value(payload), json::parse(R"({
        "model":"claude-x","max_tokens":1024,"temperature":"warm","top_p":0.5,
        "stop":["END","STOP"],"stream":true,"messages":[]})"));
}

TEST_F(RequestTranslationTest, MistypedStopSequencesAndStreamAreDropped) {
    // A stop_sequences array with one non-string is dropped whole, as are a non-boolean stream and
    // a non-string model.
    const auto payload = requestToOpenAI(object(R"({"stop_sequences":["a",1],"stream":"yes","model":5})"));
    EXPECT_FALSE(payload.contains("stop"));
    EXPECT_FALSE(payload.contains("stream"));
    EXPECT_FALSE(payload.contains("model"));
}

TEST_F(RequestTranslationTest, ResolvedModelWinsOverClientModel) {
    // The context's resolved model replaces the client's, so claude-sonnet goes out as gpt-4.1;
    // the third member is null here.
    const auto result = requestToOpenAI(object(R"({"model":"claude-sonnet"})"),
                                        TranslationContext{UpstreamProvider::openAI, "gpt-4.1", nullptr});
    EXPECT_EQ(result.payload.at("model"), "gpt-4.1");
}

TEST_F(RequestTranslationTest, ToolsAreConverted) {
    // The first tool shows input_schema becoming parameters and cache_control being dropped. The
    // second, a typed tool with no schema, becomes a function with an empty description and an
    // empty parameters object.
    const auto payload = requestToOpenAI(object(R"({
        "tools":[{"name":"read","description":"Read a file","input_schema":{"type":"object","properties":{"p":{"type":"string"}}},"cache_control":{"type":"ephemeral"}},
                 {"type":"web_search_20250305","name":"web_search"}]})"));
    // With tools present and no tool_choice given, auto is sent.
    EXPECT_EQ(payload.at("tool_choice"), "auto");
    EXPECT_EQ(payload.at("tools"), json::parse(R"([
        {"type":"function","function":{"name":"read","description":"Read a file","parameters":{"type":"object","properties":{"p":{"type":"string"}}}}},
        {"type":"function","function":{"name":"web_search","description":"","parameters":{}}}])"));
}

struct ToolChoiceCase {
    const char* name;
    const char* tools;       // nullptr: no "tools" member
    const char* toolChoice;  // nullptr: no "tool_choice" member
    const char* expected;    // nullptr: neither "tools" nor "tool_choice" is sent
};

class ToolChoiceTest : public ::testing::TestWithParam<ToolChoiceCase> {};

TEST_P(ToolChoiceTest, MapsTheClientsChoice) {
    const auto& c = GetParam();
    // The request text is built by hand so that either member can be left out; the comma is added
    // only when both are present.
    std::string request = "{";
    if (c.tools) request += std::string(R"("tools":)") + c.tools;
    if (c.toolChoice) request += std::string(c.tools ? "," : "") + R"("tool_choice":)" + c.toolChoice;
    request += "}";
    const auto payload = requestToOpenAI(object(request));
    if (!c.expected) {
        EXPECT_FALSE(payload.contains("tools")) << c.name;
        EXPECT_FALSE(payload.contains("tool_choice")) << c.name;
        return;
    }
    ASSERT_TRUE(payload.contains("tool_choice")) << c.name;
    EXPECT_EQ(payload.at("tool_choice"), json::parse(c.expected)) << c.name;
    // Every case that sends tools uses oneTool, so exactly one tool must come out.
    EXPECT_EQ(payload.at("tools").as_array().size(), 1u) << c.name;
}

constexpr const char* oneTool = R"([{"name":"read"}])";

// any maps to required, none to none, and a named tool to a function choice. A choice that is not
// an object, an unknown type, or a name that is not a string falls back to auto. With no tools, an
// empty array, or tools that are not objects, neither member is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolChoiceTest,
    ::testing::Values(
        ToolChoiceCase{"none_given_is_auto", oneTool, nullptr, R"("auto")"},
        ToolChoiceCase{"auto", oneTool, R"({"type":"auto","disable_parallel_tool_use":true})", R"("auto")"},
        ToolChoiceCase{"any_is_required", oneTool, R"({"type":"any"})", R"("required")"},
        ToolChoiceCase{"none", oneTool, R"({"type":"none"})", R"("none")"},
        ToolChoiceCase{"named_tool", oneTool, R"({"type":"tool","name":"read"})",
                       R"({"type":"function","function":{"name":"read"}})"},
        ToolChoiceCase{"named_tool_without_string_name", oneTool, R"({"type":"tool","name":7})", R"("auto")"},
        ToolChoiceCase{"unknown_type", oneTool, R"({"type":"sometimes"})", R"("auto")"},
        ToolChoiceCase{"not_an_object", oneTool, R"("any")", R"("auto")"},
        ToolChoiceCase{"choice_without_tools", nullptr, R"({"type":"any"})", nullptr},
        ToolChoiceCase{"empty_tools", "[]", R"({"type":"any"})", nullptr},
        ToolChoiceCase{"empty_tools_no_choice", "[]", nullptr, nullptr},
        ToolChoiceCase{"tools_not_objects", "[1]", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutputConfigCase {
    const char* name;
    const char* outputConfig;
    const char* expectedResponseFormat;  // nullptr: none
};

class OutputConfigTest : public ::testing::TestWithParam<OutputConfigCase> {};

TEST_P(OutputConfigTest, BuildsResponseFormat) {
    const auto& c = GetParam();
    // Only output_config is sent, wrapped in an otherwise empty request.
    const auto payload = requestToOpenAI(object(std::string(R"({"output_config":)") + c.outputConfig + "}"));
    if (!c.expectedResponseFormat) {
        EXPECT_FALSE(payload.contains("response_format")) << c.name;
    } else {
        ASSERT_TRUE(payload.contains("response_format")) << c.name;
        EXPECT_EQ(payload.at("response_format"), json::parse(c.expectedResponseFormat)) << json::write(payload.at("response_format"));
    }
}

// The format type is matched regardless of case, and json_schema needs a schema member, which may
// be true rather than an object. The name comes from the name member, the schema's title, or the
// default corvane_output, and is always sanitized. strict defaults to true and is copied when
// given. A text type, or a format or output_config that is not an object, yields no
// response_format.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputConfigTest,
    ::testing::Values(
        OutputConfigCase{"json_object", R"({"format":{"type":"Json_Object"}})", R"({"type":"json_object"})"},
        OutputConfigCase{"schema_title_sanitized", R"({"format":{"type":"JSON_SCHEMA","schema":{"title":"My Schema!"}}})",
                         R"({"type":"json_schema","json_schema":{"name":"My_Schema_","strict":true,"schema":{"title":"My Schema!"}}})"},
        OutputConfigCase{"name_wins_and_strict_copied", R"({"format":{"type":"json_schema","name":"","strict":false,"schema":true}})",
                         R"({"type":"json_schema","json_schema":{"name":"_","strict":false,"schema":true}})"},
        OutputConfigCase{"default_name", R"({"format":{"type":"json_schema","schema":{}}})",
                         R"({"type":"json_schema","json_schema":{"name":"corvane_output","strict":true,"schema":{}}})"},
        OutputConfigCase{"no_schema", R"({"format":{"type":"json_schema"}})", nullptr},
        OutputConfigCase{"other_type", R"({"format":{"type":"text"}})", nullptr},
        OutputConfigCase{"format_not_object", R"({"format":"json"})", nullptr},
        OutputConfigCase{"not_object", R"([1])", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Letters and digits from any script survive, as do underscore and hyphen; any other character
// becomes an underscore. A result that starts with a digit or hyphen, or is empty, gets a leading
// underscore. The result is then capped at 64 characters.
TEST(ResponseFormatName, FollowsUnicodeClassesPrefixAndLength) {
    EXPECT_EQ(sanitizedResponseFormatName("9lives"), "_9lives");
    EXPECT_EQ(sanitizedResponseFormatName("-x"), "_-x");
    // The '!' becomes an underscore, which is already a valid start, so no prefix is added.
    EXPECT_EQ(sanitizedResponseFormatName("!x"), "_x");
    EXPECT_EQ(sanitizedResponseFormatName(""), "_");
    EXPECT_EQ(sanitizedResponseFormatName("Größe_٣"), "Größe_٣");
    EXPECT_EQ(sanitizedResponseFormatName("a b.c"), "a_b_c");
    EXPECT_EQ(sanitizedResponseFormatName(std::string(70, 'a')), std::string(64, 'a'));
    // The prefix is added before the cut, so 71 characters become "_" followed by 63 sevens.
    EXPECT_EQ(sanitizedResponseFormatName(std::string(70, '7')), "_" + std::string(63, '7'));
    // 64 characters, not 64 bytes.
    std::string accented;
    for (int i = 0; i < 70; ++i) accented += "é";
    std::string expected;
    for (int i = 0; i < 64; ++i) expected += "é";
    // Each é takes two bytes in UTF-8, so the 64-character cap keeps 128 bytes.
    EXPECT_EQ(sanitizedResponseFormatName(accented), expected);
}

// Parts are concatenated directly, except a part in thinking tags, which gets a newline between it
// and each neighbour.
TEST(ConversationText, JoinsWithNewlineOnlyAroundThinking) {
    EXPECT_EQ(joinedConversationText({"a", "b"}), "ab");
    EXPECT_EQ(joinedConversationText({"a", "<thinking>x</thinking>", "b"}), "a\n<thinking>x</thinking>\nb");
    EXPECT_EQ(joinedConversationText({}), "");
}

}  // namespace
}  // namespace corvane::AnthropicTranslator

namespace corvane::AnthropicTranslator {
namespace {

// System text from the top level and from system-role messages anywhere is merged into one leading
// message, joined by a blank line, and those messages leave their original places.
TEST(RequestProviderRules, SystemMessagesFromAnyPlaceAreMergedToTheFront) {
    const auto payload = requestToOpenAI(json::parse(R"({"system":"S1","messages":[
        {"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"system","content":"S2"},{"role":"user","content":"c"}]})").as_object());
    EXPECT_EQ(payload.at("messages"), json::parse(R"([{"role":"system","content":"S1\n\nS2"},
        {"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}])"));
}

TEST(RequestProviderRules, SystemMessageFirstStaysAsItIs) {
    // With only a top-level system, a single system message leads unchanged.
    const auto payload = requestToOpenAI(json::parse(R"({"system":"S","messages":[{"role":"user","content":"a"}]})").as_object());
    EXPECT_EQ(payload.at("messages"), json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"a"}])"));
}

// expectedPresent holds members that must match, and absent lists members that must be missing;
// nothing else in the payload is checked.
struct ProviderRuleCase {
    const char* name;
    UpstreamProvider provider;
    const char* model;
    const char* request;
    const char* expectedPresent;  // members that must be there, with values
    std::vector<const char*> absent;
};

class RequestProviderRulesTest : public ::testing::TestWithParam<ProviderRuleCase> {};

TEST_P(RequestProviderRulesTest, RunLastOnTheFinishedPayload) {
    const auto& c = GetParam();
    const auto payload = requestToOpenAI(json::parse(c.request).as_object(), {c.provider, c.model, nullptr}).payload;
    const auto expected = json::parse(c.expectedPresent);
    for (const auto& [key, value] : expected.as_object()) {
        ASSERT_TRUE(payload.contains(key)) << c.name << " lacks " << key;
        EXPECT_EQ(payload.at(key), value) << c.name << " " << key;
    }
    for (const char* key : c.absent) EXPECT_FALSE(payload.contains(key)) << c.name << " keeps " << key;
}

// MiniMax drops response_format and raises temperature 0 to 0.01; Meta drops stop; Moonshot drops
// temperature and top_p. For gpt-5, max_tokens is renamed max_completion_tokens and the model
// appears, while gpt-4.1 keeps max_tokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestProviderRulesTest,
    ::testing::Values(
        ProviderRuleCase{"minimax_drops_response_format", UpstreamProvider::miniMax, "MiniMax-M2",
                         R"({"output_config":{"format":{"type":"json_object"}},"temperature":0})", R"({"temperature":0.01})",
                         {"response_format"}},
        ProviderRuleCase{"meta_drops_stop", UpstreamProvider::meta, "", R"({"stop_sequences":["x"],"max_tokens":5})",
                         R"({"max_tokens":5})", {"stop"}},
        ProviderRuleCase{"moonshot_drops_sampling", UpstreamProvider::moonshot, "kimi-k2",
                         R"({"temperature":0.5,"top_p":0.9,"max_tokens":7})", R"({"max_tokens":7})", {"temperature", "top_p"}},
        ProviderRuleCase{"gpt5_uses_max_completion_tokens", UpstreamProvider::openAI, "gpt-5", R"({"max_tokens":100})",
                         R"({"max_completion_tokens":100,"model":"gpt-5"})", {"max_tokens"}},
        ProviderRuleCase{"gpt4_keeps_max_tokens", UpstreamProvider::openAI, "gpt-4.1", R"({"max_tokens":100})",
                         R"({"max_tokens":100})", {"max_completion_tokens"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::AnthropicTranslator
