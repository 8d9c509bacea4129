#pragma once
// What one tool answer may carry. An answer goes out as one line, the envelope and the text
// JSON strings inside it; the official SDK client refuses a line over 10 MiB and closes its
// transport, which ends this server for the host. Every result, success or error, is held to the
// budget where it is made (toolSuccess, toolError): one that would pass it is cut, its lists kept
// from their start (or their newest end) while they fit, and its text says what was left out and
// how to see it all. The answers of one batch share one line, and so one budget.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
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
// Kept for what surrounds the lists a tool fits into the budget itself: its other members, its
// text and its next actions (a quarter of a smaller budget).
inline constexpr std::size_t answerFrameBytes = 64 * 1024;

// The budget of the answer made on this thread: maxAnswerBytes, or its share of a batch's line
// while an AnswerShare lives.
std::size_t answerBytes();
// "6 MiB", or "96 KiB, its share of a batch of 64".
std::string answerBytesText();

// While it lives, the answers made on this thread are one of `answers` that share one line.
class AnswerShare {
public:
    explicit AnswerShare(std::size_t answers);
    ~AnswerShare();
    AnswerShare(const AnswerShare&) = delete;
    AnswerShare& operator=(const AnswerShare&) = delete;

private:
    std::size_t previous_;
};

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

// An envelope and its text cut to fit `bytes` in the answer line, and what was left out, for the
// note. The text keeps at most a quarter; long texts its next actions echo from the call are cut,
// each once and alike in every action; then the largest of "data", "error" and "next_actions" is
// cut first. Nothing is left out when they fit.
struct CutAnswer {
    boost::json::object envelope;
    std::string text;
    std::vector<std::string> leftOut;
};
CutAnswer cutToFit(boost::json::object envelope, std::string text, std::size_t bytes, bool newestLast);

// The start of `text` that takes at most `bytes` in the line, marked as cut; `text` when it fits.
std::string cutToBytes(std::string_view text, std::size_t bytes);

class AnswerBudget {
public:
    // By default what this thread's answer has for its lists.
    AnswerBudget();
    explicit AnswerBudget(std::size_t bytes) : left_(bytes) {}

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
// ", or <narrower>" when given; without a command: "...; <narrower>)"; with neither: "...6 MiB)".
std::string leftOutNote(std::string_view what, std::string_view command, std::string_view narrower = {});
// The next action that shows at the command line what an answer left out.
NextAction leftOutAction(std::string id, std::string command);
// `word` as one word of a command line.
std::string commandWord(std::string_view word);

}  // namespace corvane::cli::mcp
