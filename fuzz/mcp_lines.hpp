#pragma once
// What the MCP fuzz targets share: comparing readings of lines, and reading a text the way the
// server reads its input, in reads cut as the fuzzer chooses.
#include "fuzz_support.hpp"

#include "cli/mcp/json_rpc.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/format/json.hpp"

namespace mcp_fuzz {

using namespace corvane::cli::mcp;

inline constexpr corvane::json::ParseOptions lenient{.maxDepth = maxJsonDepth, .replaceLoneSurrogates = true};

// A line's one message; a batch is taken member by member.
inline IncomingMessage single(const IncomingLine& line) {
    return std::visit([](const auto& each) -> IncomingMessage {
        if constexpr (std::is_same_v<std::decay_t<decltype(each)>, IncomingBatch>) {
            return IgnoredMessage{};
        } else {
            return each;
        }
    }, line);
}

// Every answer to a message is JSON.
inline void check(const IncomingMessage& message) {
    const RequestID* id = nullptr;
    if (const auto* request = std::get_if<IncomingRequest>(&message)) id = &request->id;
    if (const auto* error = std::get_if<ProtocolError>(&message)) id = &error->id;
    requireProperty(!id || corvane::json::tryParse(resultLine(*id, boost::json::object()), lenient),
                    "every answer is JSON");
}

inline void check(const IncomingLine& line) {
    if (const auto* batch = std::get_if<IncomingBatch>(&line)) {
        for (const auto& member : batch->messages) check(member);
    } else {
        check(single(line));
    }
}

inline bool same(const IncomingMessage& a, const IncomingMessage& b) {
    if (a.index() != b.index()) return false;
    if (const auto* first = std::get_if<ProtocolError>(&a)) {
        const auto& second = std::get<ProtocolError>(b);
        return first->code == second.code && first->message == second.message && first->id == second.id &&
               first->refusedTool == second.refusedTool;
    }
    if (const auto* first = std::get_if<IncomingRequest>(&a)) {
        const auto& second = std::get<IncomingRequest>(b);
        return first->method == second.method && first->id == second.id &&
               first->isNotification == second.isNotification && first->params == second.params;
    }
    return true;
}

inline bool same(const IncomingLine& a, const IncomingLine& b) {
    if (a.index() != b.index()) return false;
    const auto* first = std::get_if<IncomingBatch>(&a);
    if (!first) return same(single(a), single(b));
    const auto& second = std::get<IncomingBatch>(b).messages;
    if (first->messages.size() != second.size()) return false;
    for (std::size_t i = 0; i < second.size(); ++i) {
        if (!same(first->messages[i], second[i])) return false;
    }
    return true;
}

inline bool same(const std::vector<IncomingLine>& a, const std::vector<IncomingLine>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

// Where a text is cut into reads: pieces of `scale` times 1 to 16 bytes in a few patterns, or a
// few bytes and then the rest at once.
class Cuts {
public:
    Cuts(std::uint8_t choice, std::size_t scale) : step_(1 + choice % 16), mode_((choice >> 4) % 4), scale_(scale) {}
    std::size_t next() {
        ++count_;
        switch (mode_) {
            case 0: return step_ * scale_;
            case 1: return (1 + (count_ * 7 + step_) % step_) * scale_;
            case 2: return count_ % 2 ? step_ * scale_ : 1;
            default: return count_ == 1 ? step_ % 4 + 1 : std::string_view::npos;
        }
    }

private:
    std::size_t step_;
    unsigned mode_;
    std::size_t scale_;
    std::size_t count_ = 0;
};

// The lines a LineReader reads from the text, fed in the pieces `cuts` gives (whole without).
inline std::vector<IncomingLine> readAll(std::string_view text, Cuts* cuts) {
    std::vector<IncomingLine> read;
    const auto keep = [&](IncomingLine line) { read.push_back(std::move(line)); };
    LineReader reader;
    while (!text.empty()) {
        const auto size = cuts ? std::min(cuts->next(), text.size()) : text.size();
        reader.feed(text.substr(0, size), keep);
        text.remove_prefix(size);
    }
    reader.finish(keep);
    return read;
}

// Each line of the text read whole with readMessage; a blank line within the limit is no message.
inline std::vector<IncomingLine> readEachLine(std::string_view text) {
    std::vector<IncomingLine> read;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
        if (!blank || withoutByteOrderMark(line).size() > maxLineBytes) read.push_back(readMessage(line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return read;
}

// The server's reading of the text, cut into reads as `cutChoice` says, is each line read whole.
inline void readsAsEachLine(std::string_view text, std::uint8_t cutChoice, std::size_t cutScale) {
    const auto expected = readEachLine(text);
    for (const auto& line : expected) check(line);
    Cuts cuts(cutChoice, cutScale);
    requireProperty(same(readAll(text, &cuts), expected),
                    "the server reads its input as readMessage reads each line whole");
}

}  // namespace mcp_fuzz
