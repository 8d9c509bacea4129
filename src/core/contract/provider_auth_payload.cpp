/*
 * Encodes one provider's credential state as JSON, or a list of them with an optional shared path.
 * provider, status, stored and backend are always written. Each optional member appears only when
 * set, so an entry that was never verified has no verified key at all.
 */
#include "core/contract/provider_auth_payload.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {

boost::json::value toJson(const ProviderAuthPayload& payload) {
    boost::json::object object;
    object["provider"] = payload.provider;
    object["status"] = payload.status;
    object["stored"] = payload.stored;
    object["backend"] = payload.backend;
    if (payload.path) object["path"] = *payload.path;
    if (payload.verified) object["verified"] = *payload.verified;
    if (payload.verificationStatus) object["verification_status"] = *payload.verificationStatus;
    if (payload.verificationError) object["verification_error"] = *payload.verificationError;
    if (payload.modelCount) object["model_count"] = *payload.modelCount;
    return object;
}

boost::json::value toJson(const ProvidersAuthPayload& payload) {
    boost::json::array providers;
    // Providers keep the vector's order; an empty list still gives "providers": [].
    for (const auto& provider : payload.providers) providers.push_back(toJson(provider));
    boost::json::object object;
    object["providers"] = std::move(providers);
    if (payload.path) object["path"] = *payload.path;
    return object;
}

}  // namespace corvane
