/*
 * Builds and prints the route status report for either owner. run validates the client and loads
 * the shared route selection. For the shared proxy, it probes the port, reads the pid file and
 * asks the proxy for its model list. For the sibling owner, it loads that owner's stored route,
 * seeded from the shared selection, and its in-flight request leases. Both paths attach model
 * metadata from the cached provider catalog via metadataFor, and the report is rendered either as
 * one sorted-key JSON line or as aligned text lines.
 */
#include "cli/commands/route/route_status_reporter.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <ostream>

#include "cli/commands/route/route_readiness.hpp"
#include "cli/daemon/pid_file.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/start_model_resolver.hpp"
#include "core/agent_runtime/local_proxy_probe.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/models/known_model_metadata.hpp"
#include "core/models/model_catalog_store.hpp"
#include "core/records/fernhold_route_store.hpp"

namespace corvane::cli::RouteStatusReporter {
namespace {

// A proxy counts as serving a route only when it lists both the route's first model and this
// alias.
constexpr std::string_view activeModelAlias = "corvane-active";
// Compact output with sorted keys keeps the JSON report on one line in a stable key order.
constexpr json::WriteOptions reportJSON{.pretty = false, .sortedKeys = true, .escapeSlashes = true};

// Maps an empty optional to JSON null, so absent report fields appear as null instead of being
// omitted.
template <typename T>
boost::json::value orNull(const std::optional<T>& value) {
    if (!value) return nullptr;
    return boost::json::value(*value);
}

boost::json::value textList(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    boost::json::array array;
    for (const auto& entry : *list) array.emplace_back(entry);
    return array;
}

// Gives unknown when there is no model or no declared input modalities, supported when any input
// modality is exactly "image", and unsupported otherwise.
std::string imageSupport(const std::optional<UpstreamModel>& model) {
    if (!model || !model->inputModalities) return "unknown";
    for (const auto& entry : *model->inputModalities) {
        if (entry == "image") return "supported";
    }
    return "unsupported";
}

// A model id ending in exactoSuffix also matches the catalog entry without it. With S for
// exactoSuffix, "aS" matches entries "aS" and "a", while plain "a" never matches "aS".
bool snapshotListsModel(const ModelCatalogStore::Snapshot& snapshot, std::string_view model) {
    const bool exacto = text::hasSuffix(model, exactoSuffix);
    const std::string_view base = exacto ? model.substr(0, model.size() - exactoSuffix.size()) : model;
    for (const auto& entry : snapshot.models) {
        if (entry.id == model || (exacto && entry.id == base)) return true;
    }
    return false;
}

// When a shared selection exists, it is stamped with the current time and offered to loadOrSeed as
// the seed for the sibling owner's route.
RouteStatusReport fernholdReport(const std::optional<RouteSelection>& shared) {
    const auto now = dates::now();
    std::optional<FernholdRoute> seed;
    if (shared) seed = FernholdRoute{shared->provider, shared->model, now};
    const auto directory = FernholdRouteStore::defaultDirectory();
    const auto route = FernholdRouteStore(directory).loadOrSeed(seed);

    RouteStatusReport report;
    report.client = fernholdRouteClient;
    report.transport = "independent";
    report.activeRequests = FernholdRequestLease::active(directory);
    report.selected = route.has_value();
    if (route) {
        report.provider = route->provider;
        report.model = route->model;
        report.metadata = metadataFor(route->provider, route->model, now, ModelCatalogStore::directory());
    }
    // Active leases take precedence, so any request in flight gives in_flight even when a route is
    // selected.
    report.verificationState = !report.activeRequests.empty() ? "in_flight" : route ? "ready" : "unconfigured";
    return report;
}

}  // namespace

void checkClient(std::string_view client) {
    if (client != wayloftRouteClient && client != fernholdRouteClient) {
        throw ValidationError("Unknown route client: " + std::string(client));
    }
}

// The recorded model text is parsed as a list, and only its first entry must be listed, together
// with the active alias. A missing listing or an empty parse means not served.
bool servesModel(const std::optional<std::set<std::string>>& listed, std::string_view recordedModel) {
    if (!listed) return false;
    const auto models = CLIStartModelResolver::parsedModelList(std::string(recordedModel));
    return !models.empty() && listed->contains(models.front()) && listed->contains(std::string(activeModelAlias));
}

// Returns the metadata untouched, with no upstream URL and no model, when the provider text does
// not parse as a known provider.
RouteModelMetadata metadataFor(std::string_view providerText, std::string_view model, dates::TimePoint now,
                               const std::filesystem::path& catalogRoot) {
    RouteModelMetadata metadata;
    const auto provider = UpstreamProvider::fromRawValue(providerText);
    if (!provider) return metadata;
    const auto endpoint = provider->preferredAPIBaseURL();
    metadata.configuredUpstreamURL = endpoint;
    auto snapshot = ModelCatalogStore::load(provider->rawValue(), endpoint, catalogRoot);
    // A cached snapshot that does not list the model is dropped, so the model lookup gets no
    // snapshot and no fetch time or staleness is reported.
    if (snapshot && !snapshotListsModel(*snapshot, model)) snapshot.reset();
    metadata.model = ModelCatalogStore::model(model, *provider, snapshot, now);
    if (snapshot) {
        metadata.fetchedAt = snapshot->fetchedAt;
        metadata.stale = snapshot->isStale(now);
    }
    // Provenance is unavailable when no model was found. Without a usable snapshot it is
    // provider_known_catalog. With a snapshot, it takes the known-fallback variant when
    // knownModelMetadata also knows the model, and is provider_catalog otherwise.
    if (!metadata.model) {
        metadata.provenance = "unavailable";
    } else if (!snapshot) {
        metadata.provenance = "provider_known_catalog";
    } else if (knownModelMetadata(*provider, model, now)) {
        metadata.provenance = "provider_catalog_with_known_fallback";
    } else {
        metadata.provenance = "provider_catalog";
    }
    return metadata;
}

RouteStatusReport sharedReport(const std::optional<RouteSelection>& route, bool reachable, bool ownerLive,
                               bool servesRoute, RouteModelMetadata metadata) {
    RouteStatusReport report;
    report.client = wayloftRouteClient;
    report.transport = "shared_proxy";
    report.selected = route.has_value();
    // With nothing selected, the report still names the default port that was probed.
    report.port = route ? route->port : defaultRoutePort;
    report.reachable = reachable;
    report.owner = ownerLive ? "cli" : "none";
    if (route) {
        report.provider = route->provider;
        report.model = route->model;
        report.metadata = std::move(metadata);
    }
    // Applied needs both a selection and a proxy that serves it. Otherwise reachability alone
    // separates mismatched from stopped.
    report.applied = route && servesRoute;
    report.verificationState = report.applied ? "models_ready" : reachable ? "mismatched" : "stopped";
    return report;
}

std::string jsonLine(const RouteStatusReport& report) {
    const auto& metadata = report.metadata;
    const auto& model = metadata.model;
    // Reads one optional model member through a pointer-to-member, giving null when there is no
    // model or that member is empty.
    const auto field = [&](auto member) -> boost::json::value {
        if (!model) return nullptr;
        return orNull((*model).*member);
    };

    boost::json::array requests;
    for (const auto& request : report.activeRequests) {
        requests.emplace_back(boost::json::object{{"sessionID", request.sessionID},
                                                  {"provider", request.provider},
                                                  {"model", request.model},
                                                  {"startedAt", dates::secondsSinceReferenceDate(request.startedAt)}});
    }
    // Modality lists become null without a model, while image_support is still written, then as
    // unknown.
    boost::json::object modalities{{"input", model ? textList(model->inputModalities) : nullptr},
                                   {"output", model ? textList(model->outputModalities) : nullptr},
                                   {"image_support", imageSupport(model)}};
    boost::json::object pricing{{"input_per_million", field(&UpstreamModel::promptPricePer1M)},
                                {"output_per_million", field(&UpstreamModel::completionPricePer1M)},
                                {"cache_read_per_million", field(&UpstreamModel::promptCacheHitPricePer1M)},
                                {"cache_miss_per_million", field(&UpstreamModel::promptCacheMissPricePer1M)},
                                {"cache_write_per_million", field(&UpstreamModel::promptCacheWritePricePer1M)},
                                {"currency", model ? boost::json::value("USD") : nullptr}};

    boost::json::object object;
    object["active_requests"] = std::move(requests);
    object["applied"] = report.applied;
    // applied_model carries the model only when the route is applied, whereas selected_model
    // always carries it.
    object["applied_model"] = report.applied ? orNull(report.model) : nullptr;
    object["client"] = report.client;
    object["configured_upstream_url"] = orNull(metadata.configuredUpstreamURL);
    object["limits"] = boost::json::object{{"context", field(&UpstreamModel::contextLength)},
                                           {"output", field(&UpstreamModel::maximumOutputTokens)}};
    object["metadata_fetched_at"] =
        metadata.fetchedAt ? boost::json::value(dates::iso8601(*metadata.fetchedAt)) : nullptr;
    object["metadata_provenance"] = metadata.provenance;
    object["metadata_stale"] = metadata.stale;
    object["modalities"] = std::move(modalities);
    object["model"] = orNull(report.model);
    object["owner"] = report.owner;
    object["port"] = orNull(report.port);
    object["pricing"] = std::move(pricing);
    object["provider"] = orNull(report.provider);
    object["reachable"] = report.reachable;
    object["selected"] = report.selected;
    object["selected_model"] = orNull(report.model);
    object["transport"] = report.transport;
    object["verification_state"] = report.verificationState;
    // The trailing newline makes the output one complete line.
    return json::write(object, reportJSON) + "\n";
}

// The sibling owner gets model, activity and transport lines. The shared proxy gets route,
// applied, proxy and state lines, padded so their values align.
std::string textLines(const RouteStatusReport& report) {
    std::string lines;
    if (report.client == fernholdRouteClient) {
        // provider and model are dereferenced only when selected, which fernholdReport sets in the
        // same branch as both values.
        lines += report.selected ? "Fernhold model: " + *report.provider + " / " + *report.model
                                 : std::string("Fernhold model: none selected");
        lines += "\nActivity: ";
        lines += report.activeRequests.empty()
                     ? std::string("idle")
                     : std::to_string(report.activeRequests.size()) + " independent request(s) in flight";
        lines += "\nTransport: temporary independent requests; shared proxy unchanged\n";
        return lines;
    }
    // sharedReport always fills port, so the default here is only a fallback.
    const std::string port = std::to_string(report.port.value_or(defaultRoutePort));
    lines += report.selected ? "Route:   " + *report.provider + " / " + *report.model + " (port " + port + ")"
                             : "Route:   none selected (port " + port + ")";
    lines += std::string("\nApplied: ") + (report.applied ? "yes" : "no");
    lines += std::string("\nProxy:   ") + (report.reachable ? "reachable" : "not reachable") + ", owner " + report.owner;
    lines += "\nState:   " + report.verificationState + "\n";
    return lines;
}

// Because checkClient runs first, an unknown client throws before any file or network access.
void run(bool json, std::string_view client, std::ostream& out) {
    checkClient(client);
    const auto route = RouteStateStore::load();
    RouteStatusReport report;
    if (client == fernholdRouteClient) {
        report = fernholdReport(route);
    } else {
        // With no saved route, the default port is probed, so a proxy started elsewhere can still
        // show as reachable.
        const std::uint16_t port = route ? route->port : defaultRoutePort;
        const bool reachable = LocalProxyProbe::probe(port, routeProbeSeconds).reachable;
        const bool ownerLive = PidFile::read().has_value();
        // Asked again: the proxy may have gone since the owner was looked at.
        const bool serves = route && PidFile::read() && servesModel(RouteReadiness::models(route->port), route->model);
        RouteModelMetadata metadata;
        // Metadata is looked up only for a selected route, since sharedReport ignores it
        // otherwise.
        if (route) metadata = metadataFor(route->provider, route->model, dates::now(), ModelCatalogStore::directory());
        report = sharedReport(route, reachable, ownerLive, serves, std::move(metadata));
    }
    // Flushed at once, so the report is written out before control returns to the caller.
    out << (json ? jsonLine(report) : textLines(report)) << std::flush;
}

}  // namespace corvane::cli::RouteStatusReporter
