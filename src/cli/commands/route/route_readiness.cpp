/*
 * Queries a loopback proxy's model list over plain HTTP and reduces the JSON body to a set of
 * model ids. A transport failure, a non-200 status or a malformed body yields no set rather than
 * an error.
 */
#include "cli/commands/route/route_readiness.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/format/json.hpp"
#include "core/platform/http_get.hpp"

namespace corvane::cli::RouteReadiness {

std::optional<std::set<std::string>> modelIDs(std::string_view body) {
    const auto document = json::tryParseObject(body);
    if (!document) return std::nullopt;
    const auto* data = json::arrayMember(*document, "data");
    if (!data) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& entry : *data) {
        // A single non-object entry rejects the whole list, but an object without a string id is
        // just skipped, so {"data":[{}]} gives an empty set, not none.
        if (!entry.is_object()) return std::nullopt;
        if (const auto id = json::stringMember(entry.get_object(), "id")) ids.insert(*id);
    }
    return ids;
}

std::optional<std::set<std::string>> models(std::uint16_t port) {
    http::GetRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    request.idleTimeout = std::chrono::seconds(queryTimeoutSeconds);
    request.totalTimeout = std::chrono::seconds(queryTimeoutSeconds);
    request.maxBodyBytes = LocalProxyProbe::maxReplyBytes;
    try {
        const auto response = http::get(request);
        if (response.statusCode != 200) return std::nullopt;
        return modelIDs(response.body);
    } catch (const http::TransportError&) {
        return std::nullopt;
    }
}

}  // namespace corvane::cli::RouteReadiness
