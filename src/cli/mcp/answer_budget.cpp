#include "cli/mcp/answer_budget.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <unordered_map>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {

namespace {

// A cut string ends with this, so a reader sees it is not all.
constexpr std::string_view cutMark = "\u2026";
// An item is cut into what is left of the budget only when that much is left: less shows nothing.
constexpr std::size_t leastCutRoom = 1024;
// A next action's argument longer than this is cut to it when an answer passes its budget: the
// caller sent it and has it whole, and a list of actions must not repeat it.
constexpr std::size_t longArgumentBytes = 1024;

// How many answers share the line of the answer made on this thread.
thread_local std::size_t answersSharingLine = 1;

std::size_t valueBytes(const boost::json::value& value) { return answerLineBytes(value) - 1; }

std::string count(std::size_t n) { return std::to_string(n); }

// What a character of a text takes in the line: once escaped as a JSON string, or twice (a text
// inside the envelope, itself a JSON string in the line).
std::size_t charBytes(char c, bool twice) {
    const auto once = inLineBytes(std::string_view(&c, 1));
    // The escape's backslash is escaped again, and a quote or backslash escaped once is two of them.
    if (!twice || once == 1) return once;
    return c == '"' || c == '\\' ? 4 : once + 1;
}

// The longest start of `text` that takes at most `bytes` in the line, never ending inside a
// UTF-8 sequence.
std::size_t fittingPrefix(std::string_view text, std::size_t bytes, bool twice) {
    std::array<std::size_t, 256> costs{};
    for (int c = 0; c < 256; ++c) costs[c] = charBytes(static_cast<char>(c), twice);
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto cost = costs[static_cast<unsigned char>(text[end])];
        if (used + cost > bytes) break;
        used += cost;
        ++end;
    }
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// Cuts JSON values down to a number of line bytes, noting what each cut left out.
class Cutter {
public:
    explicit Cutter(bool newestLast) : newestLast_(newestLast) {}

    // What `value` takes once cut to at most `limit` (more only when it cannot be cut).
    std::size_t fit(boost::json::value& value, std::size_t limit, std::string_view name) {
        const auto size = valueBytes(value);
        if (size <= limit) return size;
        if (auto* text = value.if_string()) return fitString(*text, limit, name);
        if (auto* items = value.if_array()) return fitArray(*items, limit, name);
        if (auto* members = value.if_object()) return fitObject(*members, size, limit, name);
        return size;
    }

    std::vector<std::string> leftOut;

    // The largest of the members named `cuttable` cut first, then the next, until they fit;
    // no member is dropped (an envelope or an error keeps its shape). "error" is cut in its own
    // texts, "next_actions" by whole actions, anything else as fit() cuts it.
    std::size_t fitMembers(boost::json::object& members, std::size_t limit,
                           std::initializer_list<std::string_view> cuttable) {
        auto size = valueBytes(members);
        std::vector<std::string_view> done;
        while (size > limit) {
            const auto [largest, largestBytes] = largestMember(members, [&](std::string_view key) {
                return std::find(cuttable.begin(), cuttable.end(), key) != cuttable.end() &&
                       std::find(done.begin(), done.end(), key) == done.end();
            });
            if (!largest) return size;
            done.push_back(largest->key());
            const auto others = size - largestBytes;
            const auto room = limit > others ? limit - others : 0;
            auto& value = largest->value();
            std::size_t cut = largestBytes;
            if (largest->key() == "error" && value.is_object()) {
                cut = fitMembers(value.get_object(), room, {"message", "suggestion"});
            } else if (largest->key() == "next_actions" && value.is_array()) {
                cut = keepWholeItems(value.get_array(), room, largest->key());
            } else {
                cut = fit(value, room, largest->key());
            }
            size = others + cut;
        }
        return size;
    }

    // Each text longer than longArgumentBytes among the arguments of `actions` cut to that
    // length, once, to the same start wherever it is repeated.
    void cutLongArguments(boost::json::array& actions) {
        struct Echo {
            std::string name;
            std::vector<boost::json::string*> copies;
        };
        std::vector<Echo> echoes;
        // Views the first copy of each, which stays as it is until every echo is found.
        std::unordered_map<std::string_view, std::size_t> found;
        for (auto& action : actions) {
            auto* object = action.if_object();
            auto* arguments = object ? object->if_contains("arguments") : nullptr;
            if (!arguments || !arguments->is_object()) continue;
            for (auto& argument : arguments->get_object()) {
                auto* text = argument.value().if_string();
                if (!text || text->size() <= longArgumentBytes) continue;
                const auto [at, added] = found.emplace(std::string_view(*text), echoes.size());
                if (added) echoes.push_back({std::string(argument.key()), {}});
                echoes[at->second].copies.push_back(text);
            }
        }
        for (const auto& echo : echoes) {
            const std::string_view whole(*echo.copies.front());
            const auto kept = fittingPrefix(whole, longArgumentBytes, true);
            const auto cut = std::string(whole.substr(0, kept)) + std::string(cutMark);
            std::string what =
                "the last " + count(whole.size() - kept) + " bytes of the \"" + echo.name + "\" argument";
            if (echo.copies.size() > 1) what += " in each of " + count(echo.copies.size()) + " next actions";
            leftOut.push_back(std::move(what));
            for (auto* copy : echo.copies) *copy = cut;
        }
    }

private:
    // The member taking the most of the line among those `eligible` names, and what it takes.
    static std::pair<boost::json::key_value_pair*, std::size_t> largestMember(
        boost::json::object& members, const std::function<bool(std::string_view)>& eligible) {
        std::pair<boost::json::key_value_pair*, std::size_t> largest{nullptr, 0};
        for (auto& member : members) {
            if (!eligible(member.key())) continue;
            const auto bytes = valueBytes(member.value());
            if (bytes > largest.second) largest = {&member, bytes};
        }
        return largest;
    }

    // The leading items that fit whole; an item is never cut (a next action must stay callable).
    std::size_t keepWholeItems(boost::json::array& items, std::size_t limit, std::string_view name) {
        const auto total = items.size();
        AnswerBudget budget(limit > 2 ? limit - 2 : 0);
        if (const auto dropped = budget.keepLeading(items); dropped > 0) {
            leftOut.push_back(count(dropped) + " of " + count(total) + " \"" + std::string(name) + "\" items");
        }
        return valueBytes(items);
    }

    std::size_t fitString(boost::json::string& text, std::size_t limit, std::string_view name) {
        const std::string_view whole(text);
        // Its quotes take two bytes each in the line.
        const auto room = limit > 4 + cutMark.size() ? limit - 4 - cutMark.size() : 0;
        const auto kept = fittingPrefix(whole, room, true);
        leftOut.push_back("the last " + count(whole.size() - kept) + " bytes of a \"" + std::string(name) + "\" text");
        std::string cut(whole.substr(0, kept));
        cut += cutMark;
        text = cut;
        return valueBytes(text);
    }

    // The items from the start (the end for newest-last lists) while they fit; the first that
    // does not is cut into what is left when that is worth it.
    std::size_t fitArray(boost::json::array& items, std::size_t limit, std::string_view name) {
        const auto total = items.size();
        const auto room = limit > 2 ? limit - 2 : 0;
        std::size_t used = 0;
        std::size_t kept = 0;
        while (kept < total) {
            auto& item = items[newestLast_ ? total - 1 - kept : kept];
            const auto size = valueBytes(item) + 1;
            if (used + size <= room) {
                used += size;
                ++kept;
                continue;
            }
            if (room - used > leastCutRoom) {
                const auto cut = fit(item, room - used - 1, name) + 1;
                if (used + cut <= room) {
                    used += cut;
                    ++kept;
                }
            }
            break;
        }
        if (newestLast_) {
            items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(total - kept));
        } else {
            items.resize(kept);
        }
        if (kept < total) leftOut.push_back(count(total - kept) + " of " + count(total) + " \"" + std::string(name) + "\" items");
        return used + 2;
    }

    // A member far bigger than the others (the list of a payload) is cut; an object of many
    // small members (a count per name) keeps its first members while they fit.
    std::size_t fitObject(boost::json::object& members, std::size_t size, std::size_t limit, std::string_view name) {
        while (size > limit) {
            const auto [largest, largestBytes] = largestMember(members, [](std::string_view) { return true; });
            if (!largest || largestBytes * 2 <= size) return keepLeadingMembers(members, limit, name);
            const auto others = size - largestBytes;
            const auto cut = fit(largest->value(), limit > others ? limit - others : 0, largest->key());
            if (cut >= largestBytes) return size;
            size = others + cut;
        }
        return size;
    }

    std::size_t keepLeadingMembers(boost::json::object& members, std::size_t limit, std::string_view name) {
        const auto total = members.size();
        const auto room = limit > 2 ? limit - 2 : 0;
        std::size_t used = 0;
        std::size_t kept = 0;
        for (const auto& member : members) {
            const auto size = inLineBytes(json::write(boost::json::value(member.key()), json::machineReadable)) + 1 +
                              valueBytes(member.value()) + 1;
            if (used + size > room) break;
            used += size;
            ++kept;
        }
        boost::json::object fitting;
        for (auto& member : members) {
            if (fitting.size() == kept) break;
            fitting.emplace(member.key(), std::move(member.value()));
        }
        members = std::move(fitting);
        leftOut.push_back(count(total - kept) + " of " + count(total) + " \"" + std::string(name) + "\" entries");
        return used + 2;
    }

    bool newestLast_;
};

// `text` cut to `limit` line bytes: its first line, then its lines from the start (the end for
// newest-last texts) while they fit, the first that does not cut short.
std::string cutText(std::string_view text, std::size_t limit, bool newestLast, std::size_t& linesLeftOut) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<std::string> kept;
    std::size_t used = 0;
    const auto take = [&](std::string_view line) {
        const auto size = inLineBytes(line) + 2;  // and its line break
        if (used + size <= limit) {
            used += size;
            kept.emplace_back(line);
            return true;
        }
        const auto room = limit - used > 2 + cutMark.size() * 2 ? limit - used - 2 - cutMark.size() * 2 : 0;
        if (room > 0) {
            kept.push_back(std::string(line.substr(0, fittingPrefix(line, room, false))) + std::string(cutMark));
            used = limit;
        }
        return false;
    };
    take(lines.front());
    for (std::size_t i = 1; i < lines.size() && take(lines[newestLast ? lines.size() - i : i]); ++i) {
    }
    linesLeftOut = lines.size() - kept.size();
    if (newestLast && kept.size() > 1) std::reverse(kept.begin() + 1, kept.end());
    std::string result;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result += '\n';
        result += kept[i];
    }
    return result;
}

}  // namespace

std::size_t inLineBytes(std::string_view text) {
    std::size_t bytes = text.size();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            bytes += 1;
        } else if (byte < 0x20) {
            bytes += 5;  // \u00XX
        }
    }
    return bytes;
}

std::size_t answerLineBytes(const boost::json::value& value) {
    return inLineBytes(json::write(value, json::machineReadable)) + 1;  // and a comma
}

CutAnswer cutToFit(boost::json::object envelope, std::string text, std::size_t bytes, bool newestLast) {
    CutAnswer cut;
    // The text repeats what the envelope holds for a reader: it gets at most a quarter.
    std::size_t linesLeftOut = 0;
    const auto textRoom = bytes / 4;
    cut.text = inLineBytes(text) <= textRoom ? std::move(text) : cutText(text, textRoom, newestLast, linesLeftOut);
    const auto textBytes = inLineBytes(cut.text);
    const auto room = bytes > textBytes ? bytes - textBytes : 0;
    Cutter cutter(newestLast);
    if (valueBytes(envelope) > room) {
        if (auto* actions = envelope.if_contains("next_actions"); actions && actions->is_array()) {
            cutter.cutLongArguments(actions->get_array());
        }
        cutter.fitMembers(envelope, room, {"data", "error", "next_actions"});
    }
    cut.envelope = std::move(envelope);
    cut.leftOut = std::move(cutter.leftOut);
    if (linesLeftOut > 0) cut.leftOut.push_back(count(linesLeftOut) + " line(s) of the text");
    return cut;
}

std::string cutToBytes(std::string_view text, std::size_t bytes) {
    if (inLineBytes(text) <= bytes) return std::string(text);
    const auto room = bytes > cutMark.size() ? bytes - cutMark.size() : 0;
    return std::string(text.substr(0, fittingPrefix(text, room, false))) + std::string(cutMark);
}

std::size_t answerBytes() { return maxAnswerBytes / answersSharingLine; }

std::string answerBytesText() {
    constexpr std::size_t mebibyte = 1024 * 1024;
    const auto bytes = answerBytes();
    const auto size = bytes % mebibyte == 0 ? count(bytes / mebibyte) + " MiB" : count(bytes / 1024) + " KiB";
    return answersSharingLine == 1 ? size : size + ", its share of a batch of " + count(answersSharingLine);
}

AnswerShare::AnswerShare(std::size_t answers) : previous_(answersSharingLine) {
    answersSharingLine = std::max<std::size_t>(answers, 1);
}

AnswerShare::~AnswerShare() { answersSharingLine = previous_; }

AnswerBudget::AnswerBudget() {
    const auto bytes = answerBytes();
    left_ = bytes - std::min(answerFrameBytes, bytes / 4);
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

std::string leftOutNote(std::string_view what, std::string_view command, std::string_view narrower) {
    std::string note = " (" + std::string(what) + " left out of this answer to keep it under " + answerBytesText();
    if (command.empty() && narrower.empty()) return note + ")";
    note += "; ";
    if (!command.empty()) note += "`" + std::string(command) + "` shows them all" + (narrower.empty() ? "" : ", or ");
    return note + std::string(narrower) + ")";
}

NextAction leftOutAction(std::string id, std::string command) {
    NextAction action;
    action.id = std::move(id);
    action.kind = NextAction::Kind::cli;
    action.command = std::move(command);
    action.message = "Part of the answer was left out to keep it under " + answerBytesText() +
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
