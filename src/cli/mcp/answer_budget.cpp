#include "cli/mcp/answer_budget.hpp"

#include <algorithm>
#include <array>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {

namespace {

// Inside the line every quote and backslash of the envelope is escaped once more; nothing else is.
std::size_t lineBytes(std::string_view text) {
    return text.size() + static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
               return c == '"' || c == '\\';
           }));
}

}  // namespace

std::size_t answerLineBytes(const boost::json::value& value) {
    return lineBytes(json::write(value, json::machineReadable)) + 1;  // and a comma
}

bool AnswerBudget::fits(std::size_t bytes) {
    if (full_ || bytes > left_) {
        full_ = true;
        return false;
    }
    left_ -= bytes;
    return true;
}

bool AnswerBudget::take(const boost::json::value& item) { return !full_ && fits(answerLineBytes(item)); }

std::size_t AnswerBudget::keepLeading(boost::json::array& items) {
    // One write of the whole list, cut at its top-level commas: a write per item costs more than
    // the items of a long list of small ones.
    static constexpr auto special = [] {
        std::array<bool, 256> table{};
        for (const unsigned char c : std::string_view("\"\\{}[],")) table[c] = true;
        return table;
    }();
    const auto text = json::write(items, json::machineReadable);
    std::size_t kept = 0;
    std::size_t start = 1;
    std::size_t escaped = 0;  // quotes and backslashes of the current item
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t at = 1; at < text.size() && kept < items.size(); ++at) {
        const char c = text[at];
        if (!special[static_cast<unsigned char>(c)]) continue;
        if (c == '"' || c == '\\') ++escaped;
        if (inString) {
            if (c == '"') inString = false;
            if (c != '\\') continue;
            // The escaped character: a quote or backslash counts too.
            const char next = text[++at];
            if (next == '"' || next == '\\') ++escaped;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == ',' || c == ']') && depth == 0) {
            if (!fits(at - start + escaped + 1)) break;
            ++kept;
            start = at + 1;
            escaped = 0;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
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
