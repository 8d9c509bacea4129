#pragma once
// Which models a proxy on a loopback port lists: the check that a route is really served.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane::cli::RouteReadiness {

// The platform's default request time-out, applied to the whole query so a body that
// trickles in ends too.
inline constexpr int queryTimeoutSeconds = 60;

// The ids of GET http://127.0.0.1:<port>/v1/models (no credential); none when nothing
// answers, the status is not 200, the body is over the probe's cap or not a model list.
std::optional<std::set<std::string>> models(std::uint16_t port);

// The ids of a model-list body; none when it is not {"data":[{...}, ...]}.
std::optional<std::set<std::string>> modelIDs(std::string_view body);

}  // namespace corvane::cli::RouteReadiness
