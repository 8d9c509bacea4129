#pragma once
// Small pure readers over raw request heads and JSON request bodies, the
// client-key check over a parsed header dictionary, and the model allow-list.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

namespace HTTPRequestParser {

struct ParsedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
    std::int64_t contentLength = 0;
    bool operator==(const ParsedRequest&) const = default;
};

enum class ParseError { emptyHeader, invalidRequestLine, missingMethod };

std::variant<ParsedRequest, ParseError> parse(std::string_view headerData);
bool isStreamingRequest(std::string_view body);
std::optional<std::string> extractModel(std::string_view body);

}  // namespace HTTPRequestParser

namespace AuthorizationValidator {
// An empty master key never matches (an empty header value is no credential).
bool isAuthorized(const std::map<std::string, std::string>& headers, std::string_view masterKey);
}  // namespace AuthorizationValidator

namespace ModelFilter {
bool isAllowed(std::string_view model, const std::set<std::string>& allowed);
}  // namespace ModelFilter

}  // namespace corvane
