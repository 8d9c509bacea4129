#pragma once
// The last model listing of each provider and endpoint, one snapshot file per pair.
#include "core/config/upstream_provider.hpp"
#include "core/format/dates.hpp"
#include "core/models/upstream_model.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ModelCatalogStore {

// A snapshot older than this is stale (exactly this old is still fresh).
inline constexpr double staleAfterSeconds = 3600;

struct Snapshot {
    std::vector<UpstreamModel> models;
    dates::TimePoint fetchedAt;

    bool isStale(dates::TimePoint now = dates::now()) const;
    bool operator==(const Snapshot&) const = default;
};

// <config directory>/catalogs, read from the environment at every call.
std::filesystem::path directory();

// sha256-hex("<provider>\n<endpoint without leading/trailing '/'>") + ".json"
std::string fileName(std::string_view provider, std::string_view endpoint);
std::filesystem::path path(std::string_view provider, std::string_view endpoint,
                           const std::filesystem::path& root = directory());

// The snapshot file's JSON text: {"models":[...],"fetchedAt":<seconds since 2001>}.
std::string encode(const Snapshot& snapshot);
// Nothing when the text does not decode (missing member, wrong type, a bad model).
std::optional<Snapshot> decode(std::string_view text);

// Nothing when the file is missing, unreadable or does not decode.
std::optional<Snapshot> load(std::string_view provider, std::string_view endpoint,
                             const std::filesystem::path& root = directory());
// Creates the folder (0700) and replaces the file atomically; throws on any failure.
void save(const std::vector<UpstreamModel>& models, std::string_view provider, std::string_view endpoint,
          dates::TimePoint now, const std::filesystem::path& root = directory());

// The best-known record for an id: the snapshot's record (by id or base id) filled in
// with the provider's built-in metadata.
std::optional<UpstreamModel> model(std::string_view id, UpstreamProvider provider,
                                   const std::optional<Snapshot>& snapshot, dates::TimePoint now = dates::now());

}  // namespace corvane::ModelCatalogStore
