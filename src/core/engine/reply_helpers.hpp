#pragma once
// The replies the proxy writes (its own JSON answers, the event-stream head and
// relayed upstream answers) as plain values, and the readers that take the
// model, the usage and the provider cost out of upstream bodies.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class ObjectParseCache;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 200;
    HeaderFields headers;
    std::string body;
};

// First value of a header, names compared in any letter case.
std::optional<std::string> firstHeaderValue(const HeaderFields& headers, std::string_view name);

// Content-Type application/json, Content-Length, X-Corvane-Server 1.
HttpReply jsonReply(int status, std::string json);
// The proxy's error body with type "error" and the status as its code.
HttpReply errorReply(int status, const std::string& message);
// Content-Length, then the upstream's content-type and x-request-id (as spelled
// upstream, in upstream order), then application/json when no content type came.
HttpReply relayedReply(int status, std::string body, const HeaderFields& upstreamHeaders);
// 200, text/event-stream, no-cache, keep-alive; the body follows in chunks.
HeaderFields eventStreamHeadFields();

// The client key: the first Authorization (without a leading "Bearer "), X-Api-Key
// or Api-Key value equals the master key, compared in constant time. An absent or
// empty master key refuses everything.
bool authenticateRequest(const HeaderFields& headers, const std::optional<std::string>& masterKey);
bool declaredContentLengthExceedsLimit(const HeaderFields& headers, std::int64_t maxRequestBodyBytes);

std::optional<std::string> modelFromResponse(std::string_view body);
std::optional<std::string> modelFromResponse(const boost::json::object& answer);
std::optional<double> providerCost(const boost::json::object& object);
std::optional<double> providerCostFromStreamingLine(std::string_view line, ObjectParseCache* cache = nullptr);

}  // namespace corvane
