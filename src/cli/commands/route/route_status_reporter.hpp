#pragma once
// The route status report printed by `route status`, `route set` and `route ensure`. Its
// JSON form is read by the harness and passed on to the engines it launches: all 20
// members are always present (null when unknown), keys sorted, "/" written "\/".
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/support/route_state_store.hpp"
#include "core/format/dates.hpp"
#include "core/models/upstream_model.hpp"
#include "core/records/fernhold_request_lease.hpp"

namespace corvane::cli {

inline constexpr std::string_view wayloftRouteClient = "wayloft";
inline constexpr std::string_view fernholdRouteClient = "fernhold";
// The port reported when no shared route is recorded.
inline constexpr std::uint16_t defaultRoutePort = 4000;
inline constexpr double routeProbeSeconds = 1.5;

// Metadata of a route's model, with where it came from and how old it is.
struct RouteModelMetadata {
    std::optional<std::string> configuredUpstreamURL;
    std::optional<UpstreamModel> model;
    std::optional<dates::TimePoint> fetchedAt;
    bool stale = false;
    std::string provenance = "unavailable";
};

struct RouteStatusReport {
    std::string client{wayloftRouteClient};
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::uint16_t> port;
    bool selected = false;
    bool reachable = false;
    bool applied = false;
    std::string owner = "none";
    std::string verificationState;
    std::string transport;
    RouteModelMetadata metadata;
    std::vector<IndependentRequestActivity> activeRequests;
};

namespace RouteStatusReporter {

// Throws ValidationError "Unknown route client: <client>" unless it is one of the two ids exactly.
void checkClient(std::string_view client);

// Whether a proxy's model list shows the recorded model as served: it lists the model that
// `start` makes active (the first of a comma-separated list) and the active-model alias.
bool servesModel(const std::optional<std::set<std::string>>& listed, std::string_view recordedModel);

// Metadata from the catalogue snapshot (used only when it lists the model) and built-in knowledge.
RouteModelMetadata metadataFor(std::string_view provider, std::string_view model, dates::TimePoint now,
                               const std::filesystem::path& catalogRoot);

// The shared route's report from what was observed.
RouteStatusReport sharedReport(const std::optional<RouteSelection>& route, bool reachable, bool ownerLive,
                               bool servesRoute, RouteModelMetadata metadata);

// One compact line and a line feed.
std::string jsonLine(const RouteStatusReport& report);
// Four lines for the shared route, three for the sibling client.
std::string textLines(const RouteStatusReport& report);

// Checks the client, computes the report afresh and prints it. Throws ValidationError for the
// client, the sibling store's errors for "fernhold".
void run(bool json, std::string_view client, std::ostream& out);

}  // namespace RouteStatusReporter
}  // namespace corvane::cli
