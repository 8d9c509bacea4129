/*
 * Declares the per-provider credential record and the list that wraps it, both encoded by toJson
 * and both compared member by member.
 */
#pragma once
// The credential state of providers as `auth status` reports it.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ProviderAuthPayload {
    std::string provider;
    std::string status;  // "stored", "not_set", "optional" or "not_required"
    bool stored = false;
    std::string backend;
    std::optional<std::string> path;
    // The verification fields and modelCount are optional so that toJson can leave their keys out
    // when unset.
    std::optional<bool> verified;
    std::optional<std::string> verificationStatus;
    std::optional<std::string> verificationError;
    std::optional<std::int64_t> modelCount;
    bool operator==(const ProviderAuthPayload&) const = default;
};

struct ProvidersAuthPayload {
    // The wrapper's path is separate from each entry's own path, and each is written only when
    // set.
    std::vector<ProviderAuthPayload> providers;
    std::optional<std::string> path;
    bool operator==(const ProvidersAuthPayload&) const = default;
};

boost::json::value toJson(const ProviderAuthPayload& payload);
boost::json::value toJson(const ProvidersAuthPayload& payload);

}  // namespace corvane
