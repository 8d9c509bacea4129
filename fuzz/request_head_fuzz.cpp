// A request head as the connection reads it (the HTTP codec under the head limit) and the
// handler's first decisions over it, checked against a second, plain reading of that head:
// - admission lets it through exactly when it has one Host naming this loopback listener, no
//   browser field, and, for an inference request, one Content-Type of application/json;
// - the client key is taken exactly when the first Authorization (with or without "Bearer "),
//   X-Api-Key or Api-Key value is the key, and the key a client sends is taken;
// - neither depends on the letter case of the header names or of the Host value;
// - where the core's own head reader reads the head too, it finds the same request line,
//   header values and length.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/http_connection.hpp"
#include "core/engine/http_request_parser.hpp"
#include "core/engine/local_request_admission.hpp"
#include "core/engine/request_routes.hpp"
#include "core/format/text.hpp"

#include "fuzz_support.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace corvane;
namespace http = boost::beast::http;

constexpr std::string_view kKey = "local-key";

struct Head {
    std::string method;
    std::string target;
    HeaderFields headers;
    std::optional<std::uint64_t> contentLength;
    std::size_t size = 0;  // the bytes the head took
};

// What the connection does with the first bytes of a request.
std::optional<Head> codecHead(std::string_view bytes) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(HttpConnection::maxRequestHeadBytes);
    parser.body_limit(boost::none);
    boost::system::error_code error;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (error || !parser.is_header_done()) return std::nullopt;
    Head head;
    const auto& message = parser.get();
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (auto length = parser.content_length()) head.contentLength = *length;
    head.size = used;
    return head;
}

std::vector<std::string_view> valuesNamed(const HeaderFields& headers, std::string_view name) {
    std::vector<std::string_view> found;
    for (const auto& [key, value] : headers)
        if (text::equalsIgnoringAsciiCase(key, name)) found.push_back(value);
    return found;
}

std::string_view withoutBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The decimal text a number prints as, in [low, high].
bool canonicalNumber(std::string_view text, unsigned low, unsigned high) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high &&
           std::to_string(value) == text;
}

// A loopback name for the listener, read apart from the admission's own rule: the address is
// checked by the system's reader and must print back as written.
bool namesThisListener(std::string_view host, std::uint16_t port) {
    const std::string value = text::lowercasedAscii(host);
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string name = value.substr(0, colon);
    const std::string portText = value.substr(colon + 1);
    if (!canonicalNumber(portText, 1, 65535) || (port != 0 && portText != std::to_string(port))) return false;
    if (name == "localhost" || name == "[::1]") return true;
    in_addr address{};
    char printed[INET_ADDRSTRLEN] = {};
    return inet_pton(AF_INET, name.c_str(), &address) == 1 &&
           inet_ntop(AF_INET, &address, printed, sizeof printed) != nullptr && name == printed &&
           (ntohl(address.s_addr) >> 24) == 127;
}

bool isInference(std::string_view method, std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    return text::equalsIgnoringAsciiCase(method, "POST") &&
           (path == "/v1/chat/completions" || path == "/chat/completions" || path == "/v1/messages");
}

bool plainlyAdmitted(const Head& head, std::uint16_t port) {
    if (head.target.empty() || head.target.front() != '/' || head.target.starts_with("//")) return false;
    const auto hosts = valuesNamed(head.headers, "host");
    if (hosts.size() != 1 || !namesThisListener(withoutBlanks(hosts.front()), port)) return false;
    if (!valuesNamed(head.headers, "origin").empty() || !valuesNamed(head.headers, "sec-fetch-site").empty())
        return false;
    if (!isInference(head.method, head.target)) return true;
    const auto types = valuesNamed(head.headers, "content-type");
    if (types.size() != 1) return false;
    const auto type = types.front().substr(0, types.front().find(';'));
    return text::lowercasedAscii(withoutBlanks(type)) == "application/json";
}

bool plainlyKeyed(const HeaderFields& headers, std::string_view key) {
    if (key.empty()) return false;
    if (auto values = valuesNamed(headers, "authorization"); !values.empty()) {
        std::string_view value = values.front();
        if (value == key || (value.starts_with("Bearer ") && value.substr(7) == key)) return true;
    }
    for (std::string_view name : {"x-api-key", "api-key"})
        if (auto values = valuesNamed(headers, name); !values.empty() && values.front() == key) return true;
    return false;
}

ProxyConfiguration configuration(std::uint16_t port, std::string key) {
    return ProxyConfiguration(ProxyConfigurationSettings{.host = "127.0.0.1",
                                                         .port = port,
                                                         .upstreamProvider = UpstreamProvider::ollama,
                                                         .masterKey = std::move(key),
                                                         .sessionID = "fuzz"});
}

bool isAdmissionRefusal(const std::variant<HttpReply, RoutedRequest>& routed) {
    const auto* reply = std::get_if<HttpReply>(&routed);
    return reply && (reply->status == 400 || reply->status == 403 || reply->status == 415);
}

bool sameDecision(const std::variant<HttpReply, RoutedRequest>& a, const std::variant<HttpReply, RoutedRequest>& b) {
    if (a.index() != b.index()) return false;
    if (const auto* reply = std::get_if<HttpReply>(&a))
        return reply->status == std::get<HttpReply>(b).status && reply->body == std::get<HttpReply>(b).body;
    return std::get<RoutedRequest>(a).route == std::get<RoutedRequest>(b).route &&
           std::get<RoutedRequest>(a).path == std::get<RoutedRequest>(b).path;
}

// The same fields with every name and the Host value in another letter case.
HeaderFields recased(const HeaderFields& headers, bool upper) {
    HeaderFields result = headers;
    for (auto& [name, value] : result) {
        const bool host = text::equalsIgnoringAsciiCase(name, "host");
        for (std::string* part : {&name, host ? &value : nullptr}) {
            if (!part) continue;
            for (std::size_t i = 0; i < part->size(); ++i) {
                char& c = (*part)[i];
                const bool up = upper || i % 2 == 0;
                if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    return result;
}

void checkDecisions(const Head& head) {
    // The key a client sends, as the handler would read it.
    std::string sent(kKey);
    if (auto values = valuesNamed(head.headers, "authorization"); !values.empty()) {
        std::string_view value = values.front();
        if (value.starts_with("Bearer ")) value.remove_prefix(7);
        if (!value.empty()) sent = std::string(value);
    }
    for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{4000}}) {
        for (const std::string& key : {std::string(kKey), sent}) {
            const auto config = configuration(port, key);
            const auto routed = routeRequest(head.method, head.target, head.headers, config);
            requireProperty(isAdmissionRefusal(routed) != plainlyAdmitted(head, port),
                            "admission agrees with the plain reading of Host, Origin and Content-Type");
            requireProperty(authenticateRequest(head.headers, config.masterKey) == plainlyKeyed(head.headers, key),
                            "the client key check agrees with the plain reading");
            requireProperty(key != sent || key == kKey || authenticateRequest(head.headers, config.masterKey),
                            "the key a client sends is taken");
            for (bool upper : {false, true}) {
                const HeaderFields other = recased(head.headers, upper);
                requireProperty(sameDecision(routeRequest(head.method, head.target, other, config), routed),
                                "the decision does not depend on letter case");
            }
        }
    }
}

// The core's head reader over the same head: the same request line, the last value of every
// name (that reader trims every kind of white space), and the same declared length.
void checkAgreement(std::string_view bytes, const Head& head) {
    const std::string_view headText = bytes.substr(0, head.size);
    // The codec joins a folded line to the field before it; that reader takes it as a line of
    // its own.
    if (headText.find("\r\n ") != std::string_view::npos || headText.find("\r\n\t") != std::string_view::npos)
        return;
    const auto parsed = HTTPRequestParser::parse(headText);
    const auto* request = std::get_if<HTTPRequestParser::ParsedRequest>(&parsed);
    if (!request) {
        requireProperty(!text::isValidUtf8(headText), "the core's head reader reads a UTF-8 head");
        return;
    }
    requireProperty(request->method == head.method && request->path == head.target.substr(0, head.target.find('?')),
                    "both head readers read the same request line");
    std::map<std::string, std::string> expected;
    for (const auto& [name, value] : head.headers) expected[text::lowercasedAscii(name)] = text::trimmed(value);
    requireProperty(request->headers == expected, "both head readers read the same header values");
    requireProperty(!head.contentLength || *head.contentLength > static_cast<std::uint64_t>(INT64_MAX) ||
                        request->contentLength == static_cast<std::int64_t>(*head.contentLength),
                    "both head readers read the same length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto head = codecHead(bytes)) {
        checkDecisions(*head);
        checkAgreement(bytes, *head);
    }
    // The other readers of the core's head module never fail on odd input.
    const auto parsed = HTTPRequestParser::parse(bytes);
    if (const auto* request = std::get_if<HTTPRequestParser::ParsedRequest>(&parsed))
        (void)AuthorizationValidator::isAuthorized(request->headers, kKey);
    (void)HTTPRequestParser::extractModel(bytes);
    (void)HTTPRequestParser::isStreamingRequest(bytes);
    return 0;
}
