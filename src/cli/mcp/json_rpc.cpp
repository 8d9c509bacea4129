/*
 * Turns each input line into a JSON-RPC request, a batch, an ignored response or a protocol error,
 * and writes answer lines back. readMessage parses strictly, then again with lone surrogates
 * replaced, and interpret checks each object. LineReader splits a byte stream into lines, keeping
 * at most maxLineBytes of one and handing a longer one to a RequestScanner. RequestScanner is a
 * bounded byte-by-byte follower that recovers the raw id, method and params name of a line too
 * large, deep or broken to parse, so its refusal can still carry the client's id. answerLine puts
 * a result or error around the id's text.
 */
#include "cli/mcp/json_rpc.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

// Not pretty, so the written JSON holds no line breaks and an answer stays one line; keys keep
// their insertion order.
constexpr json::WriteOptions lineWriting{.pretty = false,
                                         .sortedKeys = false,
                                         .escapeSlashes = false,
                                         .integralDoublesWithoutFraction = false};

// JavaScript clients write text cut inside an emoji as a lone surrogate escape: the request
// goes on with U+FFFD there, as our writers do for invalid UTF-8. A line is read strictly
// first, so a lone surrogate is known to be there when only the lenient reading succeeds.
constexpr json::ParseOptions strictParsing{.maxDepth = maxJsonDepth};
// Only this reading turns an escaped lone surrogate into U+FFFD; strict reading fails on it.
constexpr json::ParseOptions lineParsing{.maxDepth = maxJsonDepth, .replaceLoneSurrogates = true};

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Objects, arrays and booleans are refused as ids; null is accepted.
bool isUsableID(const boost::json::value& id) {
    return id.is_string() || id.is_int64() || id.is_uint64() || id.is_double() || id.is_null();
}

// The id of its raw text; a string with a lone surrogate keeps that text for its answer.
std::optional<RequestID> readID(const std::string& written) {
    // Strict parsing succeeds when the text holds no lone surrogate, and the parsed value is
    // written back. Otherwise the lenient reading must give a string, and the raw text is kept so
    // the answer repeats it byte for byte.
    if (auto strict = json::tryParse(written, strictParsing)) {
        if (!isUsableID(*strict)) return std::nullopt;
        return RequestID(std::move(*strict));
    }
    auto lenient = json::tryParse(written, lineParsing);
    if (!lenient || !lenient->is_string()) return std::nullopt;
    return RequestID::asWritten(std::move(*lenient), written);
}

// A response: the server sends no requests, and JSON-RPC never answers a response.
bool isResponse(bool hasMethod, bool hasResult, bool hasError) { return !hasMethod && (hasResult || hasError); }

// The id is null unless the caller already read a usable one.
ProtocolError invalid(RequestID id = {}) {
    return {errorCode::invalidRequest, std::string(errorMessage(errorCode::invalidRequest)), std::move(id)};
}

// `readLoosely`: the line held a lone surrogate, so a string id may read other than written.
// `ownLine`: the message's whole line; empty for a member of a batch.
IncomingMessage interpret(boost::json::value& parsed, bool readLoosely, std::string_view ownLine) {
    auto* object = parsed.if_object();
    // A top-level string or number, or a batch member that is not an object, gets Invalid Request
    // with id null.
    if (!object) return invalid();
    auto* method = object->if_contains("method");
    // Only an object without "method" and with "result" or "error" is ignored; one with a method
    // is read as a request even if it also has "result".
    if (isResponse(method != nullptr, object->contains("result"), object->contains("error"))) return IgnoredMessage{};

    const auto* idValue = object->if_contains("id");
    RequestID id;
    // The id is read before "jsonrpc" and "method" are checked, so a request with a bad version or
    // method is still answered with its id.
    if (idValue) {
        if (!isUsableID(*idValue)) return invalid();
        id = *idValue;
        // A U+FFFD in a loosely read string id may stand for a lone surrogate, so the id text is
        // taken again from the raw line.
        if (readLoosely && idValue->is_string() &&
            std::string_view(idValue->get_string()).find(replacementCharacter) != std::string_view::npos) {
            // The id as written is had from the line's own top level; a batch member is refused.
            std::optional<RequestID> read;
            // Batch members pass an empty ownLine, so a loosely read id in a batch is always
            // refused with id null.
            if (!ownLine.empty()) {
                RequestScanner scanner;
                scanner.feed(ownLine);
                if (const auto written = scanner.writtenID()) read = readID(*written);
            }
            if (!read) return invalid();
            id = std::move(*read);
        }
    }
    const auto* version = object->if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") return invalid(std::move(id));
    if (!method || !method->is_string()) return invalid(std::move(id));

    IncomingRequest request;
    request.method = std::string(method->as_string());
    // A notification is a missing "id"; "id": null is a request whose answer carries null.
    request.isNotification = idValue == nullptr;
    request.id = std::move(id);
    // params is moved out of the parsed tree; it stays null when absent.
    if (auto* params = object->if_contains("params")) request.params = std::move(*params);
    return request;
}

IncomingLine fromMessage(IncomingMessage message) {
    // Widens the three-way IncomingMessage into the four-way IncomingLine.
    return std::visit([](auto&& alternative) -> IncomingLine { return std::move(alternative); }, std::move(message));
}

}  // namespace

std::string_view errorMessage(int code) {
    switch (code) {
        case errorCode::parseError: return "Parse error";
        case errorCode::invalidRequest: return "Invalid Request";
        case errorCode::methodNotFound: return "Method not found";
        case errorCode::invalidParams: return "Invalid params";
        case errorCode::serverBusy: return "Server busy";
        // internalError and any unknown code both give "Internal error".
        default: return "Internal error";
    }
}

std::string_view withoutByteOrderMark(std::string_view line) {
    if (line.starts_with(byteOrderMark)) line.remove_prefix(byteOrderMark.size());
    return line;
}

IncomingLine readMessage(std::string_view line) {
    line = withoutByteOrderMark(line);
    // An oversized line is never parsed; the scanner only recovers what the refusal needs.
    if (line.size() > maxLineBytes) {
        RequestScanner scanner;
        scanner.feed(line);
        return fromMessage(scanner.refusal(requestTooLarge));
    }
    bool readLoosely = false;
    // Strict parsing comes first, so readLoosely is true only when the line needed surrogate
    // replacement.
    auto parsed = json::tryParse(line, strictParsing);
    if (!parsed) {
        parsed = json::tryParse(line, lineParsing);
        readLoosely = parsed.has_value();
    }
    if (!parsed) {
        RequestScanner scanner;
        scanner.feed(line);
        // A failed parse with nesting past maxJsonDepth is refused as too deep rather than as a
        // parse error.
        if (scanner.tooDeep()) return fromMessage(scanner.refusal(requestTooDeep));
        return fromMessage(scanner.unreadable());
    }
    if (auto* array = parsed->if_array()) {
        // An empty array is one Invalid Request, not an empty batch.
        if (array->empty()) return invalid();
        IncomingBatch batch;
        batch.messages.reserve(array->size());
        // Every member shares the line's readLoosely flag but has no own line to rescan.
        for (auto& element : *array) batch.messages.push_back(interpret(element, readLoosely, {}));
        return batch;
    }
    return fromMessage(interpret(*parsed, readLoosely, line));
}

void LineReader::feed(std::string_view bytes, const Handler& handle) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const auto piece = bytes.substr(0, end);
        // Once a line is over the limit, its remaining bytes only go through the scanner and are
        // never stored.
        if (overlong_) {
            overlong_->feed(piece);
        } else if (!overflows(piece)) {
            pending_.append(piece);
        }
        // No line break in this chunk: the line continues in the next feed call.
        if (end == std::string_view::npos) return;
        endLine(handle);
        // Skips the piece and its '\n'.
        bytes.remove_prefix(end + 1);
    }
}

bool LineReader::overflows(std::string_view more) {
    // Fast path: a line within the limit even with a mark counted is kept.
    if (pending_.size() + more.size() <= maxLineBytes) return false;
    // A leading mark, which may arrive cut, is no part of the line: readMessage drops it too.
    std::string_view held = pending_;
    // The mark may be split across reads. Example: pending_ holds "\xEF\xBB" and more starts with
    // "\xBF", so start forms the full mark, inHeld is 2, and one byte is dropped from more.
    std::string start(held.substr(0, byteOrderMark.size()));
    start.append(more.substr(0, byteOrderMark.size() - start.size()));
    if (start == byteOrderMark) {
        const auto inHeld = std::min(held.size(), byteOrderMark.size());
        held.remove_prefix(inHeld);
        more.remove_prefix(byteOrderMark.size() - inHeld);
    }
    // With the mark removed from the count, a line of exactly maxLineBytes after a mark is still
    // kept, as readMessage would accept it.
    if (held.size() + more.size() <= maxLineBytes) return false;
    // The scanner gets the held bytes before the new piece, in line order, and the buffer's memory
    // is released.
    overlong_.emplace();
    overlong_->feed(held);
    overlong_->feed(more);
    pending_.clear();
    pending_.shrink_to_fit();
    return true;
}

void LineReader::finish(const Handler& handle) {
    // A final line without '\n' is still read; an empty one is not.
    if (overlong_ || !pending_.empty()) endLine(handle);
}

void LineReader::endLine(const Handler& handle) {
    if (overlong_) {
        handle(fromMessage(overlong_->refusal(requestTooLarge)));
    } else if (pending_.find_first_not_of(" \t\r") != std::string::npos) {
        handle(readMessage(pending_));
    }
    // Both are reset so the next line starts fresh.
    pending_.clear();
    overlong_.reset();
}

void RequestScanner::feed(std::string_view bytes) {
    // Bytes past maxScannedLineBytes are dropped, and skipped_ later makes the refusal use id
    // null.
    if (bytes.size() > maxScannedLineBytes - scanned_) {
        skipped_ = true;
        bytes = bytes.substr(0, maxScannedLineBytes - scanned_);
    }
    scanned_ += bytes.size();
    // Bytes are kept only while a capture is open, up to maxCapturedBytes; past that the capture
    // is marked cut and later reads as empty.
    const auto keep = [&](char c) {
        if (capture_ == Capture::none) return;
        if (text_.size() < maxCapturedBytes) text_ += c;
        else cut_ = true;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (inString_) {
            // Escapes are kept as written; captured text is decoded later with the JSON parser.
            if (escaped_) {
                escaped_ = false;
                keep(c);
                continue;
            }
            // Jumps over uncaptured string content to the next quote or backslash, which are the
            // only bytes that change state.
            if (capture_ == Capture::none && c != '"' && c != '\\') {
                // Strings nobody reads are passed over to their next quote or backslash.
                i = bytes.find_first_of("\"\\", i);
                // The string continues past this chunk; inString_ stays set for the next feed.
                if (i == std::string_view::npos) return;
                c = bytes[i];
            }
            keep(c);
            if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                if (capture_ != Capture::none) endCapture();
            }
            continue;
        }
        if (inScalar_) {
            // A number or literal ends at whitespace, a comma or a closing bracket; that byte then
            // goes on to structural().
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ',' && c != '}' && c != ']') {
                keep(c);
                continue;
            }
            inScalar_ = false;
            endCapture();
        }
        structural(c);
    }
}

RequestScanner::Level* RequestScanner::level() {
    // Only the top-level object at depth 1 and its params object at depth 2 are followed member by
    // member.
    if (depth_ == 1 && object_) return &top_;
    if (depth_ == 2 && inParams_) return &params_;
    return nullptr;
}

void RequestScanner::structural(char c) {
    const auto begin = [&](Capture kind) {
        capture_ = kind;
        text_.assign(1, c);
        cut_ = false;
    };
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return;
    // Any non-whitespace byte after the top value has closed marks the line malformed.
    if (depth_ == 0 && top_.expect == Expect::end) malformed_ = true;
    Level* at = level();
    switch (c) {
        case '"':
            inString_ = true;
            if (at && at->expect == Expect::key) {
                begin(Capture::key);
            } else if (at && at->expect == Expect::value) {
                at->expect = Expect::comma;
                // A string value of id, method or name is captured with its quotes, so it later
                // parses as a JSON string.
                if (at->member != Capture::none && at->member != Capture::params) begin(at->member);
            }
            return;
        case '{': case '[':
            // The first bracket decides whether the line is an object; a top-level array never
            // yields an id.
            if (depth_ == 0 && top_.expect == Expect::start) {
                object_ = c == '{';
                top_.expect = object_ ? Expect::key : Expect::end;
            } else if (at && at->expect == Expect::value) {
                at->expect = Expect::comma;
                // Only an object "params" is followed; an array there counts as no name.
                if (at == &top_ && at->member == Capture::params && c == '{') {
                    inParams_ = true;
                    params_ = Level{Expect::key, Capture::none};
                } else {
                    // An object or array as the id, method or name: present, but no usable value.
                    if (at->member == Capture::id) id_ = "";
                    if (at->member == Capture::method) method_ = "";
                    if (at->member == Capture::name) name_ = "";
                }
            }
            // The kind stack stops growing past maxJsonDepth + 1 levels, bounding memory on deep
            // input; deeper closings skip the kind check below.
            if (depth_ < maxJsonDepth + 1) objects_.push_back(c == '{');
            // Depth still counts past the stack, so tooDeep() sees the full nesting.
            deepest_ = std::max(deepest_, ++depth_);
            return;
        case '}': case ']':
            // A closing bracket with nothing open marks the line malformed and keeps depth_ from
            // wrapping.
            if (depth_ == 0) {
                malformed_ = true;
                return;
            }
            if (depth_ <= objects_.size()) {
                if (objects_.back() != (c == '}')) malformed_ = true;
                objects_.pop_back();
            }
            --depth_;
            if (depth_ == 1) inParams_ = false;
            if (depth_ == 0) top_.expect = Expect::end;
            // After a nested value closes, its followed parent next expects a comma.
            if (Level* now = level()) now->expect = Expect::comma;
            return;
        case ':':
            if (at && at->expect == Expect::colon) at->expect = Expect::value;
            return;
        case ',':
            // A comma clears the member so the next key is chosen afresh.
            if (at && at->expect == Expect::comma) {
                at->expect = Expect::key;
                at->member = Capture::none;
            }
            return;
        default:  // a number or a literal
            // A scalar as the whole line ends it: it is not an object.
            if (depth_ == 0 && top_.expect == Expect::start) top_.expect = Expect::end;
            if (at && at->expect == Expect::value) {
                at->expect = Expect::comma;
                if (at->member != Capture::none && at->member != Capture::params) {
                    begin(at->member);
                    // The capture stays open until a delimiter byte; if the line ends first,
                    // captured() reads it from text_.
                    inScalar_ = true;
                }
            }
            return;
    }
}

void RequestScanner::endCapture() {
    // A capture that outgrew its bound becomes empty: present but unusable.
    std::string text = cut_ ? std::string() : std::move(text_);
    switch (capture_) {
        case Capture::key: {
            // A key may be written with escapes ("\u0069d" is "id").
            std::string name;
            // A plain key only loses its quotes; one with escapes is decoded by parsing. A cut key
            // is empty and matches no member.
            if (text.find('\\') == std::string::npos) {
                if (text.size() >= 2) name = text.substr(1, text.size() - 2);
            } else if (const auto decoded = json::tryParse(text, strictParsing); decoded && decoded->is_string()) {
                name = std::string(decoded->get_string());
            }
            Level* at = level();
            if (at == &top_) {
                // These flags persist across members, so a "result" anywhere at the top marks a
                // possible response.
                hasResult_ = hasResult_ || name == "result";
                hasError_ = hasError_ || name == "error";
                at->member = name == "id"       ? Capture::id
                             : name == "method" ? Capture::method
                             : name == "params" ? Capture::params
                                                : Capture::none;
                // Of members written twice the last counts, as for the parser: a name read in
                // an earlier "params" is not this one's.
                if (at->member == Capture::params) name_.reset();
            } else if (at) {
                // Within params only "name" is captured.
                at->member = name == "name" ? Capture::name : Capture::none;
            }
            if (at) at->expect = Expect::colon;
            break;
        }
        case Capture::id: id_ = std::move(text); break;
        case Capture::method: method_ = std::move(text); break;
        case Capture::name: name_ = std::move(text); break;
        case Capture::params:
        case Capture::none: break;
    }
    capture_ = Capture::none;
    text_.clear();
}

// The line may end inside a followed value (a number needs the byte after it to end).
std::optional<std::string> RequestScanner::captured(Capture kind, const std::optional<std::string>& kept) const {
    // Example: the line `{"id":12` ends inside the number, so the id is "12" from text_.
    if (inScalar_ && capture_ == kind) return cut_ ? std::string() : text_;
    return kept;
}

std::optional<std::string> RequestScanner::writtenID() const {
    auto text = captured(Capture::id, id_);
    // Empty means present but unusable, so no id is offered.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

IncomingMessage RequestScanner::answerFor(ProtocolError error) const {
    const auto methodText = captured(Capture::method, method_);
    if (isResponse(methodText.has_value(), hasResult_, hasError_)) return IgnoredMessage{};
    // The method is decoded leniently, so a lone surrogate in it does not hide it.
    const auto method = methodText ? json::tryParse(*methodText, lineParsing) : std::nullopt;
    const auto idText = captured(Capture::id, id_);
    // No "id" member at all: a string method makes it a notification and it is ignored; otherwise
    // the error goes out with id null.
    if (!idText) {
        // A notification gets no answer, whatever became of it.
        if (method && method->is_string()) return IgnoredMessage{};
        return error;
    }
    // An id that does not read leaves the error's id null.
    if (auto id = readID(*idText)) error.id = std::move(*id);
    return error;
}

IncomingMessage RequestScanner::refusal(std::string_view message) const {
    ProtocolError error{errorCode::invalidRequest, std::string(message), nullptr};
    // A line that is not an object, or that ran past the scan limit, is refused with id null and
    // no tool.
    if (!object_ || skipped_) return error;
    auto answer = answerFor(std::move(error));
    auto* refused = std::get_if<ProtocolError>(&answer);
    const auto idText = captured(Capture::id, id_);
    // Only a refusal with a readable id can be turned into a failed tool call.
    if (!refused || !idText || !readID(*idText)) return answer;
    const auto methodText = captured(Capture::method, method_);
    const auto method = methodText ? json::tryParse(*methodText, lineParsing) : std::nullopt;
    if (method && method->is_string() && method->get_string() == "tools/call") {
        const auto nameText = captured(Capture::name, name_);
        const auto name = nameText ? json::tryParse(*nameText, lineParsing) : std::nullopt;
        // refusedTool is set even when empty, so a tools/call with an unreadable name is still
        // answered as a failed call.
        refused->refusedTool = name && name->is_string() ? std::string(name->get_string()) : std::string();
    }
    return answer;
}

IncomingMessage RequestScanner::unreadable() const {
    ProtocolError error{errorCode::parseError, std::string(errorMessage(errorCode::parseError)), nullptr};
    // Only a line that is one whole object, brackets matched, has members worth trusting.
    if (!object_ || skipped_ || malformed_ || depth_ != 0 || inString_) return error;
    return answerFor(std::move(error));
}

RequestID RequestID::asWritten(boost::json::value read, std::string written) {
    RequestID id(std::move(read));
    id.written_ = std::move(written);
    return id;
}

// An id kept as written is repeated byte for byte; any other is written from its value.
std::string RequestID::text() const { return written_.empty() ? json::write(value_, lineWriting) : written_; }

namespace {

// {"jsonrpc":"2.0","id":<id>,"<member>":<value>} in a buffer of its exact size: queued answers
// count by the memory they hold, and the result, often the largest part, is written only once.
std::string answerLine(const RequestID& id, std::string_view member, const boost::json::value& value) {
    // The reserve counts the head, the id, the member name, the 4 bytes of `,"` and `":`, the
    // value and the closing brace, so the line is allocated once.
    constexpr std::string_view head = R"({"jsonrpc":"2.0","id":)";
    const auto idText = id.text();
    const auto valueText = json::write(value, lineWriting);
    std::string line;
    line.reserve(head.size() + idText.size() + member.size() + 4 + valueText.size() + 1);
    line.append(head).append(idText).append(",\"").append(member).append("\":").append(valueText).push_back('}');
    return line;
}

}  // namespace

std::string resultLine(const RequestID& id, const boost::json::value& result) {
    return answerLine(id, "result", result);
}

std::string errorLine(const RequestID& id, int code, std::string_view message) {
    boost::json::object error;
    // The code and message make the whole JSON-RPC error object; no "data" member is written.
    error["code"] = code;
    error["message"] = message;
    return answerLine(id, "error", error);
}

}  // namespace corvane::cli::mcp
