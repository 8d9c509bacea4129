/*
 * Persists the last model listing of each provider and endpoint as a JSON file named by a hash of
 * the pair, and merges a cached record with built-in metadata. save encodes a Snapshot and writes
 * it atomically, and load reads at most maximumFileBytes and decodes it, giving nothing on any
 * failure. model takes the optional snapshot that load returns and fills each missing field from
 * knownModelMetadata.
 */
#include "core/models/model_catalog_store.hpp"

#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/models/known_model_metadata.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>

namespace corvane::ModelCatalogStore {

namespace {

// A catalogue holds what one listing gave, re-encoded: far below this.
constexpr std::size_t maximumFileBytes = 64 * 1024 * 1024;

// Strips every leading and trailing '/', so "v1/" and "v1" give the same key and the same file.
std::string_view trimmedSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Picks the snapshot's value whenever it is present, even a present zero; otherwise it takes the
// built-in one.
template <typename T>
std::optional<T> firstPresent(const std::optional<T>& cached, const std::optional<T>& builtIn) {
    return cached ? cached : builtIn;
}

}  // namespace

// Age is in fractional seconds, and a fetchedAt later than now gives a negative age that counts as
// fresh. Example: fetched 3600.5 s ago is stale, 3600 s ago is not.
bool Snapshot::isStale(dates::TimePoint now) const {
    const auto age = std::chrono::duration<double>(now - fetchedAt).count();
    return age > staleAfterSeconds;
}

std::filesystem::path directory() { return paths::configDirectory() / "catalogs"; }

// The provider and the trimmed endpoint are joined by a newline before hashing, so any endpoint
// text yields a fixed-length hex file name.
std::string fileName(std::string_view provider, std::string_view endpoint) {
    std::string key(provider);
    key += '\n';
    key += trimmedSlashes(endpoint);
    return sha256Hex(key) + ".json";
}

std::filesystem::path path(std::string_view provider, std::string_view endpoint, const std::filesystem::path& root) {
    return root / fileName(provider, endpoint);
}

std::string encode(const Snapshot& snapshot) {
    boost::json::array models;
    for (const auto& model : snapshot.models) models.emplace_back(toJson(model));
    boost::json::object object;
    object["models"] = std::move(models);
    object["fetchedAt"] = dates::secondsSinceReferenceDate(snapshot.fetchedAt);
    return json::write(object);
}

std::optional<Snapshot> decode(std::string_view text) {
    auto object = json::tryParseObject(text);
    if (!object) return std::nullopt;
    const auto* models = json::arrayMember(*object, "models");
    auto fetchedAt = object->find("fetchedAt");
    // The text is refused unless both members exist and fetchedAt is numeric; extra members are
    // ignored.
    if (!models || fetchedAt == object->end() || !fetchedAt->value().is_number()) return std::nullopt;
    const double seconds = fetchedAt->value().to_number<double>();
    // Non-finite seconds are refused before they are converted to a time point.
    if (!std::isfinite(seconds)) return std::nullopt;
    Snapshot snapshot;
    snapshot.fetchedAt = dates::fromSecondsSinceReferenceDate(seconds);
    // One malformed model discards the whole snapshot rather than keeping the remaining models.
    try {
        for (const auto& element : *models) snapshot.models.push_back(modelFromJson(element));
    } catch (const ModelDecodingError&) {
        return std::nullopt;
    }
    return snapshot;
}

std::optional<Snapshot> load(std::string_view provider, std::string_view endpoint, const std::filesystem::path& root) {
    auto contents = files::readRegularFile(path(provider, endpoint, root), maximumFileBytes);
    if (!contents) return std::nullopt;
    return decode(*contents);
}

void save(const std::vector<UpstreamModel>& models, std::string_view provider, std::string_view endpoint,
          dates::TimePoint now, const std::filesystem::path& root) {
    // The directory comes first because the atomic write needs it; a failure of either call
    // propagates to the caller.
    files::createPrivateDirectories(root);
    const std::string bytes = encode(Snapshot{models, now});
    files::writeAtomically(path(provider, endpoint, root), bytes);
}

std::optional<UpstreamModel> model(std::string_view id, UpstreamProvider provider,
                                   const std::optional<Snapshot>& snapshot, dates::TimePoint now) {
    const std::string requested(id);
    // The base id is the requested id with an exact-case exacto suffix removed, so an exacto id
    // can reuse its base's cached record.
    const std::string base = UpstreamModel::idOnly(requested).baseIDWithoutExactoSuffix();
    const UpstreamModel* cached = nullptr;
    if (snapshot) {
        for (const auto& candidate : snapshot->models) {
            // The first record in snapshot order that matches either the requested id or its base
            // wins.
            if (candidate.id == requested || candidate.id == base) {
                cached = &candidate;
                break;
            }
        }
    }
    // The lookup uses the requested id, because knownModelMetadata handles the exacto suffix
    // itself.
    auto builtIn = knownModelMetadata(provider, requested, now);
    // With no cached record, the built-in record, or nothing, is returned unchanged.
    if (!cached) return builtIn;

    const UpstreamModel none;
    // Without a built-in record, a default-constructed record is merged, so the cached fields pass
    // through.
    const UpstreamModel& known = builtIn ? *builtIn : none;
    // Supported parameters are the union of both sets, not a choice between them.
    std::set<std::string> parameters = cached->supportedParameters;
    parameters.insert(known.supportedParameters.begin(), known.supportedParameters.end());
    // The result keeps the requested id even when the cached match was the base id. Display name,
    // lab and catalogue date come only from the cached record. Example: a cached record without
    // prices, merged with a built-in one, yields the built-in prices.
    return UpstreamModel(requested, firstPresent(cached->contextLength, known.contextLength),
                         firstPresent(cached->promptPricePer1M, known.promptPricePer1M),
                         firstPresent(cached->completionPricePer1M, known.completionPricePer1M),
                         firstPresent(cached->promptCacheHitPricePer1M, known.promptCacheHitPricePer1M),
                         firstPresent(cached->promptCacheMissPricePer1M, known.promptCacheMissPricePer1M),
                         firstPresent(cached->promptCacheWritePricePer1M, known.promptCacheWritePricePer1M),
                         std::move(parameters), cached->displayName, cached->lab, cached->catalogAddedAt,
                         firstPresent(cached->inputModalities, known.inputModalities),
                         firstPresent(cached->outputModalities, known.outputModalities),
                         firstPresent(cached->maximumOutputTokens, known.maximumOutputTokens));
}

}  // namespace corvane::ModelCatalogStore
