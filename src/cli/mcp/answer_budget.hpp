#pragma once
// What one tool answer may carry. An answer goes out as one line, the envelope and the text
// JSON strings inside it; the official SDK client refuses a line over 10 MiB and closes its
// transport, which ends this server for the host. Every success result is held to the budget
// where it is made (toolSuccess): one that would pass it is cut, its lists kept from their start
// (or their newest end) while they fit, and its text says what was left out and how to see it all.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/agent_envelope.hpp"

namespace corvane::cli::mcp {

// What the texts of one result take in the answer line. The line adds the request's id (a
// request is at most 1 MiB) and a few bytes of framing.
inline constexpr std::size_t maxAnswerBytes = 6 * 1024 * 1024;
inline constexpr std::string_view maxAnswerText = "6 MiB";
// Kept for what surrounds the lists a tool fits into the budget itself: its other members, its
// text and its next actions.
inline constexpr std::size_t answerFrameBytes = 64 * 1024;

// The bytes `text` takes in the answer line as a JSON string, without its quotes.
std::size_t inLineBytes(std::string_view text);
// The bytes `value` takes in an answer line: its JSON text, escaped once more as the envelope is.
std::size_t answerLineBytes(const boost::json::value& value);

// How the whole of an answer is seen when it has to be cut.
struct WholeAnswer {
    std::string command;   // a command line that shows all of it; none when empty
    std::string narrower;  // a call that asks for less, e.g. "call proxy_logs with fewer lines"
    bool newestLast = false;  // its lists end with their newest items: those are kept
};

// `data` and `text` cut to fit `bytes` in the answer line together with `frame` (the rest of
// the envelope), and what was left out, for the note; nothing is left out when they fit.
struct CutAnswer {
    boost::json::value data;
    std::string text;
    std::vector<std::string> leftOut;
};
CutAnswer cutToFit(boost::json::value data, std::string text, std::size_t frame, std::size_t bytes, bool newestLast);

class AnswerBudget {
public:
    explicit AnswerBudget(std::size_t bytes = maxAnswerBytes - answerFrameBytes) : left_(bytes) {}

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

// " (<what> left out of this answer to keep it under 6 MiB; `<command>` shows them all)", with
// ", or <narrower>" when given; without a command: "...; <narrower>)".
std::string leftOutNote(std::string_view what, std::string_view command, std::string_view narrower = {});
// The next action that shows at the command line what an answer left out.
NextAction leftOutAction(std::string id, std::string command);
// `word` as one word of a command line.
std::string commandWord(std::string_view word);

}  // namespace corvane::cli::mcp
