// The argument readers, the validators and the two result shapes every tool answers with.
#include "cli/mcp/tool_arguments.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <cmath>
#include <string>

#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/tool_result.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/format/json.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli::mcp {
namespace {

// Parses the JSON text and takes it as an object, since every reader below looks its argument up
// by key in an object; Boost.JSON's as_object throws if the text is not an object.
boost::json::object arguments(const std::string& text) { return json::parse(text).as_object(); }

// The error's envelope, checked for the shape every reader error shares.
boost::json::value readerError(const std::optional<ToolResult>& result, const std::string& message) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void. The early return keeps an empty optional from being dereferenced.
    EXPECT_TRUE(result.has_value());
    if (!result) return nullptr;
    EXPECT_TRUE(result->isError);
    // Every reader error carries two texts: the JSON envelope first, then the bare message. The
    // message must appear both there and inside the envelope.
    EXPECT_EQ(result->texts.size(), 2u);
    EXPECT_EQ(result->texts.at(1), message);
    auto envelope = json::parse(result->texts.at(0));
    EXPECT_EQ(envelope.at("error").at("message"), message.c_str());
    // Reader errors are never marked recoverable and offer no next actions. The tool-specific
    // fields (code, tool) are left for each caller to check.
    EXPECT_EQ(envelope.at("error").at("recoverable"), false);
    EXPECT_EQ(envelope.at("next_actions"), boost::json::array());
    return envelope;
}

TEST(ToolArgumentsTest, PortReaderTable) {
    struct Case {
        std::string port;  // JSON text; empty: absent
        bool allowZero;
        std::optional<std::uint16_t> accepted;
        std::string message;
    };
    const std::string anyZero = "Invalid port argument. Expected integer 0 or 1024-65535.";
    const std::string noZero = "Invalid port argument. Expected integer 1024-65535.";
    // Absent keys give the 4100 fallback. Integers from 0 to 65535 that fall below 1024 get a
    // message naming the number, with the auto-assign hint only when zero is allowed. Everything
    // else gets the generic message: values outside 0..65535 such as 70000, -1 and 2^64-1, a float
    // even when integral (4000.0), exponent form (1e4, which JSON parses as a double), a quoted
    // number, null and booleans.
    const Case cases[] = {
        {"", true, 4100, ""},
        {"4000", true, 4000, ""},
        {"1024", false, 1024, ""},
        {"65535", false, 65535, ""},
        {"0", true, 0, ""},
        {"0", false, std::nullopt, "Invalid port 0. Use 1024-65535."},
        {"1023", true, std::nullopt, "Invalid port 1023. Use 1024-65535, or 0 for auto-assign."},
        {"1023", false, std::nullopt, "Invalid port 1023. Use 1024-65535."},
        {"80", true, std::nullopt, "Invalid port 80. Use 1024-65535, or 0 for auto-assign."},
        {"70000", true, std::nullopt, anyZero},
        {"-1", true, std::nullopt, anyZero},
        {"-1", false, std::nullopt, noZero},
        {"18446744073709551615", true, std::nullopt, anyZero},
        {"4000.0", true, std::nullopt, anyZero},
        {"1e4", true, std::nullopt, anyZero},
        {"\"4000\"", true, std::nullopt, anyZero},
        {"null", false, std::nullopt, noZero},
        {"true", true, std::nullopt, anyZero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port + (c.allowZero ? " zero allowed" : ""));
        // An empty case leaves the key out of the object entirely, which differs from setting it
        // to null.
        const auto object = arguments(c.port.empty() ? "{}" : R"({"port":)" + c.port + "}");
        const auto read = portArgument(&object, "port", 4100, "proxy_start", c.allowZero);
        if (c.accepted) {
            EXPECT_FALSE(read.error);
            EXPECT_EQ(read.value, *c.accepted);
        } else {
            const auto envelope = readerError(read.error, c.message);
            // Both the number-naming messages and the generic ones share one code, and the
            // envelope names the calling tool.
            EXPECT_EQ(envelope.at("error").at("code"), "E030");
            EXPECT_EQ(envelope.at("tool"), "proxy_start");
        }
    }
    // A null object pointer behaves like a missing key and yields the fallback with no error.
    EXPECT_EQ(portArgument(nullptr, "port", 4200, "preflight", true).value, 4200);
}

TEST(ToolArgumentsTest, StringAndPromptCachingReaders) {
    const auto object = arguments(R"({"model":"","key":5,"url":null,"name":" x "})");
    // Strings come back verbatim: an empty string is not replaced by the default, and " x " is not
    // trimmed.
    EXPECT_EQ(stringArgument(&object, "model", "default", "t").value, "");
    EXPECT_EQ(stringArgument(&object, "name", std::nullopt, "t").value, " x ");
    EXPECT_EQ(stringArgument(&object, "absent", "fallback", "t").value, "fallback");
    // With no object and no default, the value is an empty optional rather than an error.
    EXPECT_EQ(stringArgument(nullptr, "model", std::nullopt, "t").value, std::nullopt);
    readerError(stringArgument(&object, "key", std::nullopt, "t").error, "Invalid key argument. Expected string.");
    // JSON null counts as a wrong type, just as a number does, rather than as absent.
    readerError(stringArgument(&object, "url", std::nullopt, "t").error, "Invalid url argument. Expected string.");

    struct Case {
        std::string value;
        std::optional<CLIPromptCachingMode> mode;
    };
    // Prompt-caching values are matched case-insensitively after trimming, so "OFF" and "  observe
    // " are accepted, and "observe" maps to observeOnly. Unknown words, numbers and null all get
    // the same E050 error.
    const Case cases[] = {{"\"OFF\"", CLIPromptCachingMode::off},
                          {"\"  observe \"", CLIPromptCachingMode::observeOnly},
                          {"\"auto\"", CLIPromptCachingMode::automatic},
                          {"\"none\"", std::nullopt},
                          {"1", std::nullopt},
                          {"null", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto value = json::parse(c.value);
        // Unlike the other readers, this one takes the value pointer directly rather than an
        // object and a key.
        const auto read = promptCachingArgument(&value, CLIPromptCachingMode::automatic, "proxy_start");
        if (c.mode) {
            EXPECT_FALSE(read.error);
            EXPECT_EQ(read.value, *c.mode);
        } else {
            const auto envelope = readerError(read.error, "Invalid prompt_caching value.");
            EXPECT_EQ(envelope.at("error").at("code"), "E050");
            EXPECT_EQ(envelope.at("error").at("suggestion"), "Use auto, observe-only, or off.");
        }
    }
    EXPECT_EQ(promptCachingArgument(nullptr, CLIPromptCachingMode::off, "t").value, CLIPromptCachingMode::off);
}

TEST(ToolArgumentsTest, FlagsCountOnlyAsTheBooleanTrue) {
    const auto object = arguments(R"({"a":true,"b":false,"c":"true","d":1,"e":null})");
    EXPECT_TRUE(flagArgument(&object, "a"));
    // Only the JSON boolean true counts. The string "true", 1, null, false and a missing key all
    // read as false, and no error is ever produced.
    for (const char* name : {"b", "c", "d", "e", "missing"}) EXPECT_FALSE(flagArgument(&object, name)) << name;
    EXPECT_FALSE(flagArgument(nullptr, "a"));
}

TEST(ToolArgumentsTest, ProviderAndFilterValidators) {
    using namespace MCPArgumentValidator;
    const auto value = [](const std::string& text) { return json::parse(text); };

    const auto openai = value("\"openai\"");
    // The validators return a result holding either value() or failure(), which is an
    // ArgumentFailure pair of code and message.
    EXPECT_EQ(provider(&openai, "ollama", "t").value(), UpstreamProvider::openAI);
    EXPECT_EQ(provider(nullptr, "ollama", "t").value(), UpstreamProvider::ollama);
    // The default name is validated like a supplied one, so an unknown default fails with the same
    // Unknown provider message.
    EXPECT_EQ(provider(nullptr, "nope", "t").failure(), (ArgumentFailure{"E001", "Unknown provider: nope."}));
    const auto upper = value("\"OpenAI\"");
    // Provider names are case-sensitive here, unlike the prompt-caching reader: "OpenAI" is
    // rejected while "openai" is accepted.
    EXPECT_EQ(optionalProvider(&upper, "t").failure(), (ArgumentFailure{"E001", "Unknown provider: OpenAI."}));
    // Non-string values, including null and a one-element array, get the type message rather than
    // Unknown provider.
    for (const char* wrong : {"null", "5", "[\"openai\"]"}) {
        const auto v = value(wrong);
        EXPECT_EQ(optionalProvider(&v, "t").failure(),
                  (ArgumentFailure{"E001", "Invalid provider argument. Expected provider string."}))
            << wrong;
    }
    EXPECT_EQ(optionalProvider(nullptr, "t").value(), std::nullopt);

    const auto chat = value("\"chat\"");
    EXPECT_EQ(modelFilter(&chat, "t").value(), "chat");
    EXPECT_EQ(modelFilter(nullptr, "t").value(), std::nullopt);
    const auto capital = value("\"Chat\"");
    // Filters are matched case-sensitively too. The message echoes the given text and lists the
    // four accepted filters.
    EXPECT_EQ(modelFilter(&capital, "t").failure(),
              (ArgumentFailure{"E034", "Invalid model filter: Chat. Use exacto, verified, tool-calling, or chat."}));
    const auto number = value("3");
    EXPECT_EQ(modelFilter(&number, "t").failure().message,
              "Invalid model filter argument. Expected string filter: exacto, verified, tool-calling, or chat.");
}

TEST(ToolArgumentsTest, LineCountTable) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> accepted;
        ArgumentFailure failure;
    };
    // The bounds are {1, 1000} and the default is 75. Every integer outside the range, including
    // negatives and 2^64-1, gets E036 with the number echoed. Unlike ports, an out-of-range
    // unsigned maximum is named rather than sent to the generic message. Floats, exponent form,
    // quoted numbers and null get E035.
    const Case cases[] = {
        {"", 75, {}},
        {"1", 1, {}},
        {"1000", 1000, {}},
        {"0", std::nullopt, {"E036", "Invalid lines 0. Use 1-1000."}},
        {"1001", std::nullopt, {"E036", "Invalid lines 1001. Use 1-1000."}},
        {"-5", std::nullopt, {"E036", "Invalid lines -5. Use 1-1000."}},
        {"18446744073709551615", std::nullopt, {"E036", "Invalid lines 18446744073709551615. Use 1-1000."}},
        {"20.0", std::nullopt, {"E035", "Invalid lines argument. Expected integer."}},
        {"1e2", std::nullopt, {"E035", "Invalid lines argument. Expected integer."}},
        {"\"20\"", std::nullopt, {"E035", "Invalid lines argument. Expected integer."}},
        {"null", std::nullopt, {"E035", "Invalid lines argument. Expected integer."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // An empty case passes a null pointer, so the default-constructed value is never read.
        const auto parsed = c.value.empty() ? boost::json::value() : json::parse(c.value);
        const auto result =
            MCPArgumentValidator::lineCount(c.value.empty() ? nullptr : &parsed, 75, "lines", "proxy_logs", {1, 1000});
        if (c.accepted) {
            EXPECT_EQ(result.value(), *c.accepted);
        } else {
            EXPECT_EQ(result.failure(), c.failure);
        }
    }
}

TEST(ToolArgumentsTest, DiscoveryBaseURLOnlySelectsTheProvidersOwnEndpoints) {
    // TempHome isolates the home directory so a stored preference cannot change the default that
    // the first row expects.
    testing::TempHome home;  // no stored base-URL preference
    using MCPArgumentValidator::modelDiscoveryBaseURL;
    const auto ollama = UpstreamProvider(UpstreamProvider::ollama);
    const std::string absolute =
        "Invalid url argument. Expected an absolute http(s) provider base URL with no userinfo, query, or fragment.";
    const std::string unsafe =
        "Unsafe url override for ollama. list_upstream_models only uses the provider's approved model endpoints.";
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> accepted;
        std::string message;
    };
    // An absent url yields the provider's default base URL. Surrounding whitespace is trimmed, but
    // upper-case host and trailing slashes are kept in the returned string and still count as
    // approved. Whitespace alone gets its own message. A wrong scheme, userinfo, an empty query, a
    // fragment or a missing scheme fail as not absolute. A well-formed URL with another host or
    // port fails as unsafe. Every failure uses E036.
    const Case cases[] = {
        {std::nullopt, std::string(ollama.defaultAPIBaseURL()), ""},
        {" http://LOCALHOST:11434/v1// \n", "http://LOCALHOST:11434/v1//", ""},
        {"   ", std::nullopt, "Invalid url argument. Expected an approved provider base URL."},
        {"ftp://localhost:11434/v1", std::nullopt, absolute},
        {"http://user:pw@localhost:11434/v1", std::nullopt, absolute},
        {"http://localhost:11434/v1?", std::nullopt, absolute},
        {"http://localhost:11434/v1#x", std::nullopt, absolute},
        {"localhost:11434", std::nullopt, absolute},
        {"https://elsewhere.example/v1", std::nullopt, unsafe},
        {"http://localhost:11435/v1", std::nullopt, unsafe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        const auto result = modelDiscoveryBaseURL(c.url, ollama, "list_upstream_models");
        if (c.accepted) {
            EXPECT_EQ(result.value(), *c.accepted);
        } else {
            EXPECT_EQ(result.failure(), (ArgumentFailure{"E036", c.message}));
        }
    }
}

TEST(ToolResultTest, SuccessAndErrorShapes) {
    const auto success = toolSuccess("proxy_stop", boost::json::object{{"status", "stopped"}}, "Corvane stopped.");
    EXPECT_FALSE(success.isError);
    ASSERT_EQ(success.texts.size(), 2u);
    // The envelope is compact JSON with keys in the order shown, schema_version 1 and an empty
    // next_actions list. The human text follows as the second entry.
    EXPECT_EQ(success.texts[0],
              R"({"data":{"status":"stopped"},"next_actions":[],"ok":true,"schema_version":1,"tool":"proxy_stop"})");
    // toJSON wraps each text, in order, as a content item of type text.
    const auto content = success.toJSON().at("content").as_array();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0], (boost::json::object{{"type", "text"}, {"text", success.texts[0]}}));
    EXPECT_EQ(content[1], (boost::json::object{{"type", "text"}, {"text", "Corvane stopped."}}));
    // On success the isError key is omitted entirely rather than set to false.
    EXPECT_FALSE(success.toJSON().as_object().contains("isError"));

    NextAction action;
    action.id = "restart_proxy";
    const auto error = toolError("proxy_start", "E002", "Already running.", std::string("Restart it."), {action});
    EXPECT_TRUE(error.isError);
    EXPECT_EQ(error.texts.at(1), "Already running.");
    const auto envelope = json::parse(error.texts.at(0));
    // This error, given a suggestion and a next action, is recoverable, in contrast to the reader
    // errors above. Its ok field is false.
    EXPECT_EQ(envelope.at("error").at("recoverable"), true);
    EXPECT_EQ(envelope.at("ok"), false);
    EXPECT_EQ(error.toJSON().at("isError"), true);

    // A payload that cannot be encoded still answers, with the fixed text first.
    const auto broken = toolSuccess("t", boost::json::value(std::nan("")), "human");
    // The two-text shape is kept, and the human text survives unchanged in second place.
    EXPECT_EQ(broken.texts, (std::vector<std::string>{std::string(AgentJSON::encodingFailureText), "human"}));

    // An unknown tool gets a single text with the name appended untrimmed, so the leading space
    // doubles the gap.
    EXPECT_EQ(unknownToolResult(" proxy_start").texts, std::vector<std::string>{"Unknown tool:  proxy_start"});
    EXPECT_TRUE(unknownToolResult("x").isError);

    // The required key appears only when names are given, and they keep the caller's order rather
    // than being sorted.
    EXPECT_EQ(json::write(jsonSchemaObject({})), R"({"type":"object","properties":{}})");
    EXPECT_EQ(json::write(jsonSchemaObject({}, {"b", "a"})), R"({"type":"object","properties":{},"required":["b","a"]})");
}

}  // namespace
}  // namespace corvane::cli::mcp
