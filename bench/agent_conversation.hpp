/*
 * Builds one streaming "/v1/messages" request as a JSON string, with the same content for the same
 * turn count. fillerText strings words from a fixed list, drawn by the caller's generator, until a
 * byte count is reached. agentConversation seeds a single generator and passes it through every
 * turn, then the tool descriptions, then the system prompt, in that order. Reordering those calls
 * changes every later piece of text.
 */
#pragma once
// The request of a long coding-agent session on "/v1/messages", shared by the translation
// benchmark and the proxy load run.
#include "core/format/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <random>
#include <string>
#include <vector>

namespace corvane::bench {

// Each pass adds one word and one separator, so the result can overrun `bytes` by up to the
// longest word plus one character; a request of 0 bytes returns an empty string. The quoted word
// and the non-ASCII word make the writer escape and carry multibyte text.
inline std::string fillerText(std::mt19937& random, std::size_t bytes) {
    static const std::vector<std::string> words = {"the", "function", "returns", "a", "value", "when", "config",
                                                   "path", "src/core/engine.cpp", "error:", "line", "42", "{", "}",
                                                   "std::string", "ok", "test", "\"quoted\"", "build", "é"};
    std::string text;
    while (text.size() < bytes) {
        // Each pass takes two draws from the generator (word, then separator), and about one
        // separator in twelve is a newline.
        text += words[random() % words.size()];
        text += (random() % 12 == 0) ? '\n' : ' ';
    }
    return text;
}

// 180 turns by default: user prompts, assistant text with tool calls, and tool results carrying file
// contents, the shape of a real agent session. About 600 KB of JSON.
inline std::string agentConversation(int turns = 180) {
    // The fixed seed makes the filler repeat from run to run.
    std::mt19937 random(7);
    boost::json::array messages;
    for (int turn = 0; turn < turns; ++turn) {
        // For example, turn 5 gives "toolu_100005", and its tool_result points back to that
        // tool_use through the same id.
        const std::string id = "toolu_" + std::to_string(100000 + turn);
        // One turn in three is a plain string prompt; the others add an assistant message and a
        // tool_result message. With 180 turns that is 60 + 2 × 120 = 300 messages.
        if (turn % 3 == 0) {
            messages.push_back(boost::json::object{{"role", "user"}, {"content", fillerText(random, 300)}});
            continue;
        }
        boost::json::array assistant;
        assistant.push_back(boost::json::object{{"type", "text"}, {"text", fillerText(random, 400)}});
        assistant.push_back(boost::json::object{
            {"type", "tool_use"}, {"id", id}, {"name", "read_file"},
            {"input", boost::json::object{{"path", "src/core/file_" + std::to_string(turn) + ".cpp"}, {"limit", 400}}}});
        messages.push_back(boost::json::object{{"role", "assistant"}, {"content", std::move(assistant)}});
        boost::json::array result;
        result.push_back(boost::json::object{
            {"type", "tool_result"}, {"tool_use_id", id},
            {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", fillerText(random, 4200)}}}}});
        messages.push_back(boost::json::object{{"role", "user"}, {"content", std::move(result)}});
    }
    boost::json::array tools;
    // Six tools, each with its own filler description but the same schema parsed from the literal.
    for (const char* name : {"read_file", "write_file", "bash", "grep", "glob", "edit"}) {
        tools.push_back(boost::json::object{
            {"name", name}, {"description", fillerText(random, 600)},
            {"input_schema", json::parse(R"({"type":"object","properties":{"path":{"type":"string"},"mode":{"type":"string","enum":["a","b"]}},"required":["path"]})")}});
    }
    // The system prompt is the largest single block, about 12,000 bytes, and carries a
    // cache_control marker.
    boost::json::object request{
        {"model", "claude-sonnet-4-5"}, {"max_tokens", 32000}, {"stream", true},
        {"system", boost::json::array{boost::json::object{{"type", "text"}, {"text", fillerText(random, 12000)},
                                                          {"cache_control", boost::json::object{{"type", "ephemeral"}}}}}},
        {"messages", std::move(messages)}, {"tools", std::move(tools)}};
    return json::write(request);
}

}  // namespace corvane::bench
