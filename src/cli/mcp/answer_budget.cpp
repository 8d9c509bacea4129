#include "cli/mcp/answer_budget.hpp"

#include <algorithm>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {

std::size_t answerLineBytes(const boost::json::value& value) {
    const auto text = json::write(value, json::machineReadable);
    // Inside the line every quote and backslash of the envelope is escaped; nothing else is.
    const auto escaped = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\';
    }));
    return text.size() + escaped + 1;  // and a comma
}

bool AnswerBudget::take(const boost::json::value& item) {
    if (full_) return false;
    const auto bytes = answerLineBytes(item);
    if (bytes > left_) {
        full_ = true;
        return false;
    }
    left_ -= bytes;
    return true;
}

std::size_t AnswerBudget::keepLeading(boost::json::array& items) {
    std::size_t kept = 0;
    while (kept < items.size() && take(items[kept])) ++kept;
    const std::size_t leftOut = items.size() - kept;
    items.resize(kept);
    return leftOut;
}

std::string leftOutNote(std::string_view what, std::string_view command) {
    return " (" + std::string(what) + " left out of this answer to keep it under " + std::string(maxListedAnswerText) +
           "; `" + std::string(command) + "` shows them all)";
}

NextAction leftOutAction(std::string id, std::string command) {
    NextAction action;
    action.id = std::move(id);
    action.kind = NextAction::Kind::cli;
    action.command = std::move(command);
    action.message = "Part of the answer was left out to keep it under " + std::string(maxListedAnswerText) +
                     "; this command shows all of it.";
    return action;
}

std::string commandWord(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace corvane::cli::mcp
