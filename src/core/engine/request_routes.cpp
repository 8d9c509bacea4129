/*
 * Decides how the proxy answers a request before any upstream work. routeRequest runs local
 * admission, then the client key check, then maps method and path to a Route, returning an error
 * reply at the first refusal. The model list and route identity replies are built from the
 * configuration alone, and both turn a JSON encoding failure into a 500 reply instead of throwing.
 */
#include "core/engine/request_routes.hpp"

#include "core/config/active_model_alias.hpp"
#include "core/engine/local_request_admission.hpp"
#include "core/format/json.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

namespace corvane {

std::variant<HttpReply, RoutedRequest> routeRequest(std::string_view method, std::string_view target,
                                                    const HeaderFields& headers, const ProxyConfiguration& config) {
    // The admission policy takes its own header type, so the pairs are copied across once.
    std::vector<LocalHTTPHeaderField> fields;
    fields.reserve(headers.size());
    for (const auto& [name, value] : headers) fields.push_back({name, value});
    if (auto rejection = LocalRequestAdmissionPolicy::rejection(method, target, fields, config.port))
        return errorReply(rejection->statusCode, rejection->message);

    RoutedRequest routed;
    // Without a "?", find returns npos and the whole target is the path; "/v1/models?x=1" becomes
    // "/v1/models".
    routed.path = std::string(target.substr(0, target.find('?')));
    bool modelListPath = routed.path == "/v1/models" || routed.path == "/models";
    // Every other path, unknown ones included, is refused with 401 when auth is required.
    if (!modelListPath && config.requiresAuthForProtectedRoutes() && !authenticateRequest(headers, config.masterKey))
        return errorReply(401, "Unauthorized");

    // Methods and paths compare case-sensitively; a POST to /v1/models or a GET to
    // /v1/chat/completions falls through to notFound.
    if (method == "GET" && modelListPath) routed.route = Route::modelList;
    else if (method == "GET" && routed.path == "/v1/corvane/route") routed.route = Route::routeIdentity;
    else if (method == "POST" && (routed.path == "/v1/chat/completions" || routed.path == "/chat/completions"))
        routed.route = Route::chatCompletions;
    else if (method == "POST" && routed.path == "/v1/messages") routed.route = Route::anthropicMessages;
    else routed.route = Route::notFound;
    return routed;
}

HttpReply modelListReply(const ProxyConfiguration& config) {
    std::vector<std::string> ids(config.allowedModels.begin(), config.allowedModels.end());
    // The alias is listed only alongside real models, so with no allowed models the list stays
    // empty. Sorting then unique removes duplicates, such as an allowed model spelled like the
    // alias.
    if (!ids.empty()) ids.emplace_back(ActiveModelAlias::id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    boost::json::array data;
    for (const auto& id : ids) {
        data.push_back(boost::json::object{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "corvane"}});
    }
    boost::json::object reply{{"object", "list"},
                              {"data", std::move(data)},
                              {"corvane_authentication", config.requiresAuthForProtectedRoutes() ? "required" : "none"}};
    try {
        return jsonReply(200, json::write(reply));
    } catch (const std::exception&) {
        return errorReply(500, "Failed to encode models");
    }
}

HttpReply routeIdentityReply(const ProxyConfiguration& config) {
    std::string endpoint;
    auto parsed = boost::urls::parse_uri_reference(config.upstreamAPIBaseURL);
    if (parsed) {
        boost::urls::url url(*parsed);
        url.remove_userinfo();
        url.remove_query();
        url.remove_fragment();
        endpoint = std::string(url.buffer());
    }
    boost::json::object reply{{"provider", std::string(config.upstreamProvider.rawValue())},
                              {"model", config.preferredAnthropicUpstreamModel},
                              {"endpoint", endpoint},
                              {"session_id", config.sessionID}};
    try {
        return jsonReply(200, json::write(reply));
    } catch (const std::exception&) {
        return errorReply(500, "Route identity unavailable");
    }
}

}  // namespace corvane
