#pragma once
// What the lists of one tool answer may carry. An answer goes out as one line, the envelope a
// JSON string inside it; the official SDK client refuses a line over 10 MiB and closes its
// transport, which ends this server for the host. Lists are kept from their start while they
// fit, and the answer says what was left out.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/contract/agent_envelope.hpp"

namespace corvane::cli::mcp {

inline constexpr std::size_t maxListedAnswerBytes = 6 * 1024 * 1024;
inline constexpr std::string_view maxListedAnswerText = "6 MiB";

// The bytes `value` takes in an answer line: its JSON text, escaped once more as the envelope is.
std::size_t answerLineBytes(const boost::json::value& value);

class AnswerBudget {
public:
    explicit AnswerBudget(std::size_t bytes = maxListedAnswerBytes) : left_(bytes) {}

    // Whether `item` still fits after those taken before; once one does not, none does, so a
    // list keeps its start.
    bool take(const boost::json::value& item);
    // Keeps the leading items of `items` that fit and erases the rest; returns how many went.
    std::size_t keepLeading(boost::json::array& items);

private:
    bool fits(std::size_t bytes);

    std::size_t left_;
    bool full_ = false;
};

// " (<what> left out of this answer to keep it under 6 MiB; `<command>` shows them all)"
std::string leftOutNote(std::string_view what, std::string_view command);
// The next action that shows at the command line what an answer left out.
NextAction leftOutAction(std::string id, std::string command);
// `word` as one word of a command line.
std::string commandWord(std::string_view word);

}  // namespace corvane::cli::mcp
