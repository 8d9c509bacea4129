/*
 * Turns a client request and a configured endpoint into a checked TransferSetup and starts it
 * through the transfer pool. transferSetup builds the URL, checks the method, may normalize the
 * body, and picks the forwarded headers, the timeouts and the proxy bypass. forward and
 * forwardStreaming catch anything it throws and pass it along as setupError, so a bad request
 * reaches the caller through the same done callback or line stream as a failed transfer. The
 * remaining functions are the error types' constructors and the helpers for URLs, headers and the
 * stream flag.
 */
#include "core/upstream/upstream_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/config/proxy_configuration.hpp"
#include "core/format/json.hpp"
#include "core/format/last_result.hpp"
#include "core/format/text.hpp"
#include "core/platform/loopback.hpp"
#include "core/upstream/content_coding.hpp"
#include "core/upstream/openrouter_attribution.hpp"
#include "core/upstream/provider_parameter_rules.hpp"
#include "core/upstream/transfer_pool.hpp"

namespace corvane::UpstreamClient {
namespace {

// Client headers that never reach a provider: its credentials and our private headers,
// hop-by-hop headers, and what curl computes itself.
constexpr std::array<std::string_view, 17> neverForwardedHeaders = {
    "authorization", "host", "content-length", "x-api-key", "api-key", "x-wayloft-tutor",
    "x-corvane-client", "x-corvane-session-id", "x-corvane-role",
    "connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "expect", "accept-encoding",
};

// Far beyond any configured time-out, small enough for clock arithmetic.
constexpr double maxTimeoutSeconds = 1.0e7;
// Zero or negative time-outs become one millisecond.
constexpr double minTimeoutSeconds = 0.001;

bool isTokenCharacter(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z'; no other byte lands in that range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenCharacter(c); });
}

bool isSafeHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The names a client's "Connection" header lists are hop-by-hop as well.
std::vector<std::string> connectionListedNames(const HTTPHeaderList& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        if (!text::equalsIgnoringAsciiCase(name, "connection")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string token = text::trimmed(rest.substr(0, comma));
            if (!token.empty()) names.push_back(text::lowercasedAscii(token));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return names;
}

bool isForwardable(std::string_view name, const std::vector<std::string>& connectionNames) {
    // A name is dropped when it is not a token, starts with "proxy-", is in the fixed list, or is
    // named by Connection.
    if (!isToken(name)) return false;
    std::string lowered = text::lowercasedAscii(name);
    if (text::hasPrefix(lowered, "proxy-")) return false;
    if (std::find(neverForwardedHeaders.begin(), neverForwardedHeaders.end(), lowered) != neverForwardedHeaders.end()) {
        return false;
    }
    return std::find(connectionNames.begin(), connectionNames.end(), lowered) == connectionNames.end();
}

HTTPHeaderList::iterator findHeader(HTTPHeaderList& headers, std::string_view name) {
    return std::find_if(headers.begin(), headers.end(),
                        [&](const auto& header) { return text::equalsIgnoringAsciiCase(header.first, name); });
}

void setHeader(HTTPHeaderList& headers, std::string name, std::string value) {
    // The first case-insensitive match is replaced, name spelling included, so a header the client
    // repeats ends up with its last value.
    auto found = findHeader(headers, name);
    if (found == headers.end()) {
        headers.emplace_back(std::move(name), std::move(value));
    } else {
        *found = {std::move(name), std::move(value)};
    }
}

void applyJSONDefaults(std::string_view body, std::optional<bool> preparedStream, HTTPHeaderList& headers) {
    // Content-Type is added only when absent.
    if (findHeader(headers, "Content-Type") == headers.end()) {
        headers.emplace_back("Content-Type", "application/json");
    }
    auto accept = findHeader(headers, "Accept");
    if (accept != headers.end()) {
        std::string value = text::trimmed(accept->second);
        if (!value.empty() && value != "*/*") return;
    }
    const bool streaming = preparedStream ? *preparedStream : isStreamingRequestBody(body);
    setHeader(headers, "Accept", streaming ? "text/event-stream" : "application/json");
}

std::string urlHost(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    // An unparsable URL gives an empty host.
    if (!parsed) return {};
    return std::string(parsed->encoded_host());
}

double clampedTimeout(double seconds) {
    // NaN and infinities become the maximum; otherwise 0 becomes 0.001 and 5e8 becomes 1e7.
    if (!std::isfinite(seconds)) return maxTimeoutSeconds;
    return std::clamp(seconds, minTimeoutSeconds, maxTimeoutSeconds);
}

TransferSetup transferSetup(UpstreamRequest request, const UpstreamEndpoint& endpoint) {
    TransferSetup setup;
    thread_local LastResult<std::string> lastURL;
    // buildUpstreamURL may throw InvalidUpstreamURL, which, like every throw here, reaches the
    // catch in forward.
    setup.url = lastURL.get(request.path, endpoint.baseURL, [&] { return buildUpstreamURL(request.path, endpoint.baseURL); });
    // "GET" passes; an empty method or "GE T" throws.
    if (!isToken(request.method)) {
        throw TransportError(TransportErrorCode::unsupportedURL, "The upstream request method is not valid.");
    }
    setup.method = std::move(request.method);
    // Only bodies that are not prepared streams, sent to a path ending in "/chat/completions", are
    // normalized.
    if (request.body && !request.preparedStream && text::hasSuffix(request.path, "/chat/completions")) {
        request.body = AnthropicTranslator::normalizeStrictChatRequest(*request.body, endpoint.provider,
                                                                      endpoint.baseURL);
    }
    // Built before the body is moved out, because upstreamHeaders reads request.body to choose
    // Content-Type and Accept.
    setup.headers = upstreamHeaders(request, endpoint, setup.url);
    setup.body = std::move(request.body);
    setup.idleTimeoutSeconds = clampedTimeout(endpoint.requestTimeoutSeconds);
    if (endpoint.totalTimeoutSeconds) setup.totalTimeoutSeconds = clampedTimeout(*endpoint.totalTimeoutSeconds);
    thread_local LastResult<bool> lastBypass;
    setup.bypassProxy = lastBypass.get(setup.url, [&] { return isLocalhostHost(urlHost(setup.url)); });
    return setup;
}

}  // namespace

UpstreamError::UpstreamError(Kind kind, const std::string& text, int statusCode, std::string body)
    : std::runtime_error(text), kind_(kind), statusCode_(statusCode), body_(std::move(body)) {}

UpstreamError UpstreamError::httpError(int statusCode, std::string body) {
    return UpstreamError(Kind::httpError, "Upstream HTTP " + std::to_string(statusCode), statusCode, std::move(body));
}

UpstreamError UpstreamError::invalidResponse() {
    return UpstreamError(Kind::invalidResponse, "The upstream returned an invalid HTTP response.", 0, {});
}

UpstreamError UpstreamError::responseTooLarge() {
    return UpstreamError(Kind::responseTooLarge, "The upstream response is too large.", 0, {});
}

UpstreamError UpstreamError::invalidAPIKey() {
    return UpstreamError(Kind::invalidAPIKey, "API key contains control characters.", 0, {});
}

TransportError::TransportError(int code, const std::string& description)
    : std::runtime_error(description), code_(code) {}

InvalidUpstreamURL::InvalidUpstreamURL() : std::runtime_error("Invalid upstream URL.") {}

std::string outOfDescriptorsMessage(std::uint64_t openFileLimit) {
    return "Corvane ran out of file descriptors (its open-file limit is " + std::to_string(openFileLimit) +
           "), so it could not open a connection to the provider. Close some connections or raise the limit "
           "(ulimit -n), then try again.";
}

std::string buildUpstreamURL(std::string_view path, std::string_view baseURL) {
    std::string text(baseURL);
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (path.empty() || path.front() != '/') text.push_back('/');
    text.append(path);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) throw InvalidUpstreamURL();
    std::string scheme = text::lowercasedAscii(parsed->scheme());
    // Schemes other than http and https, or a missing or empty host, are rejected; an accepted
    // scheme is lowercased, so "HTTPS" becomes "https".
    if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty()) {
        throw InvalidUpstreamURL();
    }
    boost::urls::url url(*parsed);
    url.set_scheme(scheme);
    return std::string(url.buffer());
}

std::optional<std::string> authorizationHeaderValue(const std::optional<std::string>& apiKey) {
    // No key, or an empty one, means no Authorization header at all.
    if (!apiKey || apiKey->empty()) return std::nullopt;
    const bool hasControl = std::any_of(apiKey->begin(), apiKey->end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and 0x7f count as control characters; text::containsControlCharacters
        // is checked as well.
        return byte < 0x20 || byte == 0x7f;
    });
    if (hasControl || text::containsControlCharacters(*apiKey)) throw UpstreamError::invalidAPIKey();
    return "Bearer " + *apiKey;
}

HTTPHeaderList upstreamHeaders(const UpstreamRequest& request, const UpstreamEndpoint& endpoint,
                               std::string_view url) {
    const auto connectionNames = connectionListedNames(request.headers);
    HTTPHeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // A value containing CR, LF or NUL drops the whole header.
        if (!isForwardable(name, connectionNames) || !isSafeHeaderValue(value)) continue;
        setHeader(headers, name, value);
    }
    if (request.body) applyJSONDefaults(*request.body, request.preparedStream, headers);
    // Answers are relayed and read as they come: a compressed one could be neither.
    setHeader(headers, "Accept-Encoding", "identity");
    if (auto authorization = authorizationHeaderValue(endpoint.apiKey)) {
        // The client's own Authorization never gets this far, because the forwarding filter drops
        // it.
        setHeader(headers, "Authorization", std::move(*authorization));
    }
    // Last, so a client cannot choose these values for OpenRouter.
    OpenRouterAppAttribution::apply(url, headers);
    return headers;
}

bool hasContentCoding(const HTTPHeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (!text::equalsIgnoringAsciiCase(name, "content-encoding")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto coding = text::trimmedView(rest.substr(0, comma));
            // "identity" alone gives false; "gzip" or "identity, br" gives true.
            if (!coding.empty() && !text::equalsIgnoringAsciiCase(coding, "identity")) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool isStreamingRequestBody(std::string_view body) {
    auto object = json::tryParseObject(body);
    if (!object) return false;
    const auto* stream = object->if_contains("stream");
    if (!stream) return false;
    // Only boolean true or a number equal to 1 counts as streaming; a string such as "true" does
    // not.
    if (stream->is_bool()) return stream->get_bool();
    if (stream->is_int64()) return stream->get_int64() == 1;
    if (stream->is_uint64()) return stream->get_uint64() == 1;
    if (stream->is_double()) return stream->get_double() == 1.0;
    return false;
}

std::unique_ptr<Exchange> forward(UpstreamRequest request, const UpstreamEndpoint& endpoint,
                                  std::function<void(ForwardResult)> done) {
    std::optional<TransferSetup> setup;
    std::exception_ptr setupError;
    // Anything transferSetup throws is kept and delivered later as a failure, never thrown to the
    // caller.
    try {
        setup = transferSetup(std::move(request), endpoint);
    } catch (...) {
        setupError = std::current_exception();
    }
    return startBufferedTransfer(std::move(setup), setupError, std::move(done));
}

std::unique_ptr<LineStream> forwardStreaming(UpstreamRequest request, const UpstreamEndpoint& endpoint) {
    std::optional<TransferSetup> setup;
    std::exception_ptr setupError;
    try {
        setup = transferSetup(std::move(request), endpoint);
    } catch (...) {
        setupError = std::current_exception();
    }
    return startStreamingTransfer(std::move(setup), setupError);
}

UpstreamEndpoint endpoint(const ProxyConfiguration& config) {
    UpstreamEndpoint result;
    result.provider = config.upstreamProvider;
    result.baseURL = config.upstreamAPIBaseURL;
    result.apiKey = config.upstreamAPIKey;
    result.requestTimeoutSeconds = config.effectiveUpstreamRequestTimeout();
    result.isLocal = config.isLocalUpstream();
    // A longer per-request time-out (a command's own) widens the total limit with it.
    if (!result.isLocal) result.totalTimeoutSeconds = std::max(cloudTotalTimeoutSeconds, result.requestTimeoutSeconds);
    return result;
}

}  // namespace corvane::UpstreamClient
