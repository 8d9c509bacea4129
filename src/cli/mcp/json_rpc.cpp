#include "cli/mcp/json_rpc.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

constexpr json::WriteOptions lineWriting{.pretty = false,
                                         .sortedKeys = false,
                                         .escapeSlashes = false,
                                         .integralDoublesWithoutFraction = false};

// JavaScript clients write text cut inside an emoji as a lone surrogate escape: the request
// goes on with U+FFFD there, as our writers do for invalid UTF-8.
constexpr json::ParseOptions lineParsing{.maxDepth = maxJsonDepth, .replaceLoneSurrogates = true};

// The longest top-level "id" or "method" value, as written, that RequestScanner keeps.
constexpr std::size_t maxCapturedBytes = 1024;

bool isUsableID(const boost::json::value& id) {
    return id.is_string() || id.is_int64() || id.is_uint64() || id.is_double() || id.is_null();
}

ProtocolError invalid(boost::json::value id = nullptr) {
    return {errorCode::invalidRequest, std::string(errorMessage(errorCode::invalidRequest)), std::move(id)};
}

IncomingMessage interpret(boost::json::value& parsed) {
    auto* object = parsed.if_object();
    if (!object) return invalid();
    auto* method = object->if_contains("method");
    // A response: the server sends no requests, and JSON-RPC never answers a response.
    if (!method && object->contains("id") && (object->contains("result") || object->contains("error"))) {
        return IgnoredMessage{};
    }

    const auto* idValue = object->if_contains("id");
    boost::json::value id = nullptr;
    if (idValue) {
        if (!isUsableID(*idValue)) return invalid();
        id = *idValue;
    }
    const auto* version = object->if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") return invalid(std::move(id));
    if (!method || !method->is_string()) return invalid(std::move(id));

    IncomingRequest request;
    request.method = std::string(method->as_string());
    request.isNotification = idValue == nullptr;
    request.id = std::move(id);
    if (auto* params = object->if_contains("params")) request.params = std::move(*params);
    return request;
}

IncomingLine fromMessage(IncomingMessage message) {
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
        default: return "Internal error";
    }
}

std::string_view withoutByteOrderMark(std::string_view line) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (line.starts_with(mark)) line.remove_prefix(mark.size());
    return line;
}

IncomingLine readMessage(std::string_view line) {
    line = withoutByteOrderMark(line);
    if (line.size() > maxLineBytes) {
        RequestScanner scanner;
        scanner.feed(line);
        return fromMessage(scanner.refusal(requestTooLarge));
    }
    auto parsed = json::tryParse(line, lineParsing);
    if (!parsed) {
        RequestScanner scanner;
        scanner.feed(line);
        if (scanner.tooDeep()) return fromMessage(scanner.refusal(requestTooDeep));
        return ProtocolError{errorCode::parseError, std::string(errorMessage(errorCode::parseError)), nullptr};
    }
    if (auto* array = parsed->if_array()) {
        if (array->empty()) return invalid();
        IncomingBatch batch;
        batch.messages.reserve(array->size());
        for (auto& element : *array) batch.messages.push_back(interpret(element));
        return batch;
    }
    return fromMessage(interpret(*parsed));
}

void RequestScanner::feed(std::string_view bytes) {
    if (bytes.size() > maxScannedLineBytes - scanned_) {
        skipped_ = true;
        bytes = bytes.substr(0, maxScannedLineBytes - scanned_);
    }
    scanned_ += bytes.size();
    const auto keep = [&](char c) {
        if (capture_ == Capture::none) return;
        if (text_.size() < maxCapturedBytes) text_ += c;
        else cut_ = true;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
                keep(c);
                continue;
            }
            if (capture_ == Capture::none && c != '"' && c != '\\') {
                // Strings nobody reads are passed over to their next quote or backslash.
                i = bytes.find_first_of("\"\\", i);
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

void RequestScanner::structural(char c) {
    const auto begin = [&](Capture kind) {
        capture_ = kind;
        text_.assign(1, c);
        cut_ = false;
    };
    const bool topLevel = depth_ == 1 && object_;
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': return;
        case '"':
            inString_ = true;
            if (topLevel && expect_ == Expect::key) {
                begin(Capture::key);
            } else if (topLevel && expect_ == Expect::value) {
                expect_ = Expect::comma;
                if (member_ != Capture::none) begin(member_);
            }
            return;
        case '{': case '[':
            if (depth_ == 0 && expect_ == Expect::start) {
                object_ = c == '{';
                expect_ = object_ ? Expect::key : Expect::end;
            } else if (topLevel && expect_ == Expect::value) {
                // An object or array as the id or method: present, but no usable value.
                expect_ = Expect::comma;
                if (member_ == Capture::id) id_ = "";
                if (member_ == Capture::method) method_ = "";
            }
            deepest_ = std::max(deepest_, ++depth_);
            return;
        case '}': case ']':
            if (depth_ > 0) --depth_;
            if (depth_ == 1) expect_ = Expect::comma;
            if (depth_ == 0) expect_ = Expect::end;
            return;
        case ':':
            if (topLevel && expect_ == Expect::colon) expect_ = Expect::value;
            return;
        case ',':
            if (topLevel && expect_ == Expect::comma) {
                expect_ = Expect::key;
                member_ = Capture::none;
            }
            return;
        default:  // a number or a literal
            if (depth_ == 0 && expect_ == Expect::start) expect_ = Expect::end;
            if (topLevel && expect_ == Expect::value) {
                expect_ = Expect::comma;
                if (member_ != Capture::none) {
                    begin(member_);
                    inScalar_ = true;
                }
            }
            return;
    }
}

void RequestScanner::endCapture() {
    std::string text = cut_ ? std::string() : std::move(text_);
    switch (capture_) {
        case Capture::key:
            member_ = text == "\"id\"" ? Capture::id : text == "\"method\"" ? Capture::method : Capture::none;
            expect_ = Expect::colon;
            break;
        case Capture::id: id_ = std::move(text); break;
        case Capture::method: method_ = std::move(text); break;
        case Capture::none: break;
    }
    capture_ = Capture::none;
    text_.clear();
}

IncomingMessage RequestScanner::refusal(std::string_view message) const {
    ProtocolError error{errorCode::invalidRequest, std::string(message), nullptr};
    if (!object_ || skipped_) return error;
    auto idText = id_;
    auto methodText = method_;
    // The line may end inside the value (a number needs the byte after it to end).
    if (inScalar_ && capture_ == Capture::id) idText = cut_ ? std::string() : text_;
    if (inScalar_ && capture_ == Capture::method) methodText = cut_ ? std::string() : text_;

    const auto method = methodText ? json::tryParse(*methodText, lineParsing) : std::nullopt;
    if (!idText) {
        // A notification gets no answer, whatever became of it.
        if (method && method->is_string()) return IgnoredMessage{};
        return error;
    }
    auto id = json::tryParse(*idText, lineParsing);
    if (!id || !isUsableID(*id)) return error;
    error.id = std::move(*id);
    error.toolCall = method && method->is_string() && method->get_string() == "tools/call";
    return error;
}

std::string resultLine(const boost::json::value& id, const boost::json::value& result) {
    boost::json::object message;
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = result;
    return json::write(message, lineWriting);
}

std::string errorLine(const boost::json::value& id, int code, std::string_view message) {
    boost::json::object error;
    error["code"] = code;
    error["message"] = message;
    boost::json::object answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["error"] = std::move(error);
    return json::write(answer, lineWriting);
}

}  // namespace corvane::cli::mcp
