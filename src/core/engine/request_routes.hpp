#pragma once
// What the request handler decides by itself, as plain functions: admission,
// the client key and the route table; the model list, the route identity and
// the preparation of a chat-completions exchange.
#include "core/config/proxy_configuration.hpp"
#include "core/engine/reply_helpers.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace corvane {

enum class Route { modelList, routeIdentity, chatCompletions, anthropicMessages, notFound };

struct RoutedRequest {
    Route route = Route::notFound;
    std::string path;  // the target before "?"
};

// Admission, then the client key (except for the model list), then the route table.
std::variant<HttpReply, RoutedRequest> routeRequest(std::string_view method, std::string_view target,
                                                    const HeaderFields& headers, const ProxyConfiguration& config);

HttpReply modelListReply(const ProxyConfiguration& config);
HttpReply routeIdentityReply(const ProxyConfiguration& config);

}  // namespace corvane
