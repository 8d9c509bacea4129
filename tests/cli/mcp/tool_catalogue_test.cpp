// The tool list, the server's instructions and the dispatcher's routing.
#include "cli/mcp/tool_catalogue.hpp"

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/mcp/lifecycle_gate.hpp"
#include "cli/mcp/mcp_server_setup.hpp"
#include "cli/mcp/proxy_state.hpp"
#include "cli/mcp/tool_dispatcher.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/records/session_stats.hpp"

namespace corvane::cli::mcp {
namespace {

// The expected list fixes names, titles and order together: the loop compares tools[i] with
// expected[i], so moving a tool in the catalogue fails here, and the checks after the loop that
// read indices 1 and 11 depend on this order too.
TEST(ToolCatalogueTest, FifteenToolsWithTheirSchemasAndHints) {
    const auto tools = toolCatalogue();
    const std::vector<std::pair<std::string, std::string>> expected{
        {"proxy_start", "Start Proxy"},
        {"proxy_stop", "Stop Proxy"},
        {"proxy_restart", "Restart Proxy"},
        {"proxy_route_set", "Set Active Route"},
        {"proxy_status", "Check Proxy Status"},
        {"preflight", "Preflight"},
        {"auth_status", "Auth Status"},
        {"auth_set", "Store API Key"},
        {"verify_routing", "Verify Routing"},
        {"xcode_config_install", "Install Xcode Config"},
        {"xcode_config_remove", "Remove Xcode Config"},
        {"list_upstream_models", "List Upstream Models"},
        {"get_session_stats", "Get Session Statistics"},
        {"get_session_history", "Get Session History"},
        {"proxy_logs", "Read Proxy Logs"},
    };
    // ASSERT rather than EXPECT, because the loop below indexes expected by each tool's position
    // and would read past its end if the catalogue grew.
    ASSERT_EQ(tools.size(), expected.size());
    // Only these four tools may declare a required array, and its entries must match in this
    // order. Every other tool's schema must hold just type and properties.
    const std::map<std::string, std::vector<std::string>> required{
        {"proxy_route_set", {"provider", "model"}},
        {"auth_set", {"provider", "key", "allow_secret_write"}},
        {"xcode_config_install", {"allow_xcode_config_write"}},
        {"xcode_config_remove", {"allow_xcode_config_write"}},
    };
    // Each tool's annotations must carry exactly these four keys, no more and no fewer, and each
    // value must be a boolean.
    const std::set<std::string> hintNames{"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"};
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& tool = tools[i].as_object();
        const std::string name(tool.at("name").as_string());
        SCOPED_TRACE(name);
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(tool.at("title"), expected[i].second.c_str());
        EXPECT_FALSE(tool.at("description").as_string().empty());
        // Five keys are name, title, description, inputSchema and annotations. Any added key, such
        // as an output schema, breaks the count.
        EXPECT_EQ(tool.size(), 5u) << "no output schema, icons or _meta";

        const auto& schema = tool.at("inputSchema").as_object();
        EXPECT_EQ(schema.at("type"), "object");
        for (const auto& [argument, argumentSchema] : schema.at("properties").as_object()) {
            const auto& object = argumentSchema.as_object();
            // Each argument schema holds exactly a type and a description, so an enum, a default
            // or a nested schema on any argument fails here.
            EXPECT_EQ(object.size(), 2u) << argument;
            const std::string type(object.at("type").as_string());
            EXPECT_TRUE(type == "integer" || type == "string" || type == "boolean") << argument;
            EXPECT_TRUE(object.at("description").is_string()) << argument;
        }
        const auto wanted = required.find(name);
        if (wanted == required.end()) {
            EXPECT_FALSE(schema.contains("required"));
            // With no required list, the input schema is just type and properties, two keys in
            // all.
            EXPECT_EQ(schema.size(), 2u);
        } else {
            std::vector<std::string> names;
            for (const auto& entry : schema.at("required").as_array()) names.emplace_back(entry.as_string());
            EXPECT_EQ(names, wanted->second);
        }

        std::set<std::string> hints;
        for (const auto& [hint, value] : tool.at("annotations").as_object()) {
            hints.insert(std::string(hint));
            EXPECT_TRUE(value.is_bool());
        }
        EXPECT_EQ(hints, hintNames);
    }

    // Index 1 is proxy_stop in the expected order. It takes no arguments at all, and its
    // destructive hint must be true.
    const auto& stop = tools[1].as_object();
    EXPECT_TRUE(stop.at("inputSchema").at("properties").as_object().empty());
    EXPECT_EQ(stop.at("annotations").at("destructiveHint"), true);
    // Index 11 is list_upstream_models. Its provider description ends with the provider options
    // text, and that text must close with the last UpstreamProvider case after a comma and a
    // space.
    const auto& models = tools[11].as_object();
    const std::string providerText(models.at("inputSchema").at("properties").at("provider").at("description").as_string());
    const auto last = UpstreamProvider::allCases().back().rawValue();
    EXPECT_TRUE(providerText.ends_with(", " + std::string(last))) << providerText;
    EXPECT_EQ(providerText,
              "Upstream provider (default: current proxy provider). Options: " +
                  CorvaneDefaults::providerOptionsDescription());
    // The port argument of proxy_start is typed as an integer, not a string.
    EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("port").at("type"), "integer");
    // A second call must build an equal array, so the catalogue is the same on every call.
    EXPECT_EQ(toolCatalogue(), tools);
}

TEST(ToolCatalogueTest, InstructionsAreSixteenLinesWithEmDashes) {
    const auto& text = MCPServerSetup::instructions();
    // Fifteen newlines and no trailing newline make sixteen lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    EXPECT_NE(text.back(), '\n');
    // The escaped bytes are the UTF-8 form of the em dash named in the test. The first numbered
    // step must come right after a newline, so it is never the text's opening line.
    EXPECT_NE(text.find("\n1. preflight \xE2\x80\x94 inspect auth"), std::string::npos);
    EXPECT_TRUE(text.ends_with("never sends a real upstream completion request."));
    const auto identity = MCPServerSetup::identity();
    EXPECT_EQ(identity.name, "corvane");
    EXPECT_EQ(identity.title, "Corvane");
    // The reported version is pinned here, so changing the identity also means changing this test.
    EXPECT_EQ(identity.version, "1.20.0");
}

// A tool that echoes what the dispatcher handed it.
ToolOutcome echoTool(const ToolCallContext& call) {
    // Builds a text from three things: the routed tool name, whether any arguments reached the
    // handler, and the port from the dispatcher's defaults. Each call's routing and context can
    // then be read back from the result.
    std::string seen = std::string(call.tool) + (call.arguments ? " with arguments" : " without arguments") +
                       " port " + std::to_string(call.defaults.port);
    // The echoed text is read back as texts[1] by the test below.
    return toolSuccess(call.tool, nullptr, seen);
}

TEST(ToolDispatcherTest, ExactNamesOnlyAndEmptyArgumentsReadAsNone) {
    // The dispatcher needs a ProxyState and a LifecycleGate, though echoTool reads neither.
    auto stats = std::make_shared<SessionStats>(std::nullopt, "mcp", "S");
    // Only two handlers are registered, and the defaults carry port 4321, which every echoed text
    // must report.
    ToolDispatcher dispatcher({{"proxy_restart", echoTool}, {"proxy_route_set", echoTool}}, {.port = 4321},
                              std::make_shared<ProxyState>("S", stats), std::make_shared<LifecycleGate>());

    EXPECT_EQ(dispatcher.call("proxy_route_set", nullptr).settle().texts.at(1), "proxy_route_set without arguments port 4321");
    const boost::json::object empty;
    // An empty arguments object reaches the tool as no arguments, the same as a null pointer.
    EXPECT_EQ(dispatcher.call("proxy_restart", &empty).settle().texts.at(1), "proxy_restart without arguments port 4321");
    const boost::json::object some{{"port", 1}};
    // A non-empty object reaches the tool as arguments. The port 1 inside it does not replace the
    // defaults' port that the tool echoes.
    EXPECT_EQ(dispatcher.call("proxy_restart", &some).settle().texts.at(1), "proxy_restart with arguments port 4321");

    // Names must match exactly, so a case change, a leading or trailing space and the empty name
    // all miss. proxy_start is in the catalogue but not registered with this dispatcher, so it is
    // unknown here too.
    for (const char* name : {"Proxy_Restart", " proxy_restart", "proxy_restart ", "", "proxy_start"}) {
        const auto result = dispatcher.call(name, &some).settle();
        EXPECT_EQ(result, unknownToolResult(name)) << name;
        // The unknown-tool answer is a single text naming the tool exactly as it was asked for.
        EXPECT_EQ(result.texts, std::vector<std::string>{"Unknown tool: " + std::string(name)});
    }
}

TEST(ToolDispatcherTest, RegisteredToolsHaveUniqueCatalogueNames) {
    std::set<std::string> catalogue;
    for (const auto& tool : toolCatalogue()) catalogue.insert(std::string(tool.at("name").as_string()));
    std::set<std::string> seen;
    // Every registered entry must name a catalogue tool, appear only once and carry a handler.
    // Catalogue tools that no entry registers are not checked here.
    for (const auto& entry : registeredTools()) {
        EXPECT_TRUE(catalogue.contains(std::string(entry.name))) << entry.name;
        EXPECT_TRUE(seen.insert(std::string(entry.name)).second) << entry.name;
        EXPECT_NE(entry.handler, nullptr);
    }
}

}  // namespace
}  // namespace corvane::cli::mcp
