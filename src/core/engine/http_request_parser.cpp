/*
 * Reads a raw request head into a ParsedRequest: the text is split on CRLF, the first line gives
 * method and path, and the rest fill a header map that also sets the content length. The key check
 * and model allow-list then work on that map and on a model name taken from the body.
 */
#include "core/engine/http_request_parser.hpp"

#include "core/engine/json_body.hpp"
#include "core/format/digest.hpp"
#include "core/format/text.hpp"

#include <charconv>
#include <vector>

namespace corvane {
namespace HTTPRequestParser {
namespace {

// The piece after the last CRLF is always kept, so "a\r\n" gives "a" and an empty line, and empty
// text gives one empty line.
std::vector<std::string_view> crlfLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find("\r\n", start);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

// A leading plus is dropped; trailing characters or overflow give nullopt, so "+42" yields 42 and
// "42x" yields nothing.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::variant<ParsedRequest, ParseError> parse(std::string_view headerData) {
    // Text that is not valid UTF-8 is reported as emptyHeader.
    if (!text::isValidUtf8(headerData)) return ParseError::emptyHeader;
    auto lines = crlfLines(headerData);
    if (lines.empty() || lines.front().empty()) return ParseError::emptyHeader;

    std::vector<std::string_view> words;
    std::string_view requestLine = lines.front();
    std::size_t start = 0;
    // Runs of spaces give no empty words: "GET  /v1?a=1 HTTP/1.1" yields GET, /v1?a=1 and
    // HTTP/1.1.
    while (start <= requestLine.size()) {
        auto at = requestLine.find(' ', start);
        if (at == std::string_view::npos) at = requestLine.size();
        if (at > start) words.push_back(requestLine.substr(start, at - start));
        start = at + 1;
    }
    if (words.size() < 2) return ParseError::invalidRequestLine;

    ParsedRequest request;
    request.method = std::string(words[0]);
    // Everything from the first question mark on is cut, so "/v1?a=1" becomes "/v1".
    request.path = std::string(words[1].substr(0, words[1].find('?')));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        // Blank and colon-less lines are skipped; a repeated field keeps its last value.
        if (line.empty()) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = text::lowercasedAscii(text::trimmed(line.substr(0, colon)));
        request.headers[name] = text::trimmed(line.substr(colon + 1));
    }
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        // An unreadable Content-Length counts as 0.
        request.contentLength = signedDecimal(found->second).value_or(0);
    }
    return request;
}

bool isStreamingRequest(std::string_view body) { return jsonbody::streamFlag(body); }

std::optional<std::string> extractModel(std::string_view body) {
    auto object = jsonbody::parseObject(body);
    if (!object) return std::nullopt;
    auto* model = object->if_contains("model");
    if (!model || !model->is_string()) return std::nullopt;
    return std::string(model->as_string());
}

}  // namespace HTTPRequestParser

namespace AuthorizationValidator {

bool isAuthorized(const std::map<std::string, std::string>& headers, std::string_view masterKey) {
    if (masterKey.empty()) return false;
    // The three headers are tried in this order; a value starting with the case-sensitive "Bearer
    // " is compared both without that prefix and whole, so "Bearer k" matches a key "k".
    for (const char* name : {"authorization", "x-api-key", "api-key"}) {
        auto found = headers.find(name);
        if (found == headers.end()) continue;
        std::string candidate = text::trimmed(found->second);
        if (candidate.rfind("Bearer ", 0) == 0) {
            if (constantTimeEquals(text::trimmed(std::string_view(candidate).substr(7)), masterKey)) return true;
        }
        if (constantTimeEquals(candidate, masterKey)) return true;
    }
    return false;
}

}  // namespace AuthorizationValidator

namespace ModelFilter {
bool isAllowed(std::string_view model, const std::set<std::string>& allowed) {
    // An empty allow-list admits every model.
    return allowed.empty() || allowed.count(std::string(model)) > 0;
}
}  // namespace ModelFilter

}  // namespace corvane
