#pragma once
// Testing a stored provider key by listing the provider's models with it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/config/upstream_provider.hpp"
#include "core/models/model_discovery.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::cli {

struct AuthVerificationOutcome {
    std::string status;  // "verified", "rejected", "upstream_error", "unreachable", "invalid_response", ...
    bool verified = false;
    std::optional<std::int64_t> modelCount;
    std::optional<std::string> error;
    bool operator==(const AuthVerificationOutcome&) const = default;
};

// What a listing attempt gave: the listing, a discovery error, or another error's description.
struct OtherFetchError {
    std::string description;
};
using ModelFetchResult = std::variant<ModelDiscovery::Listing, ModelDiscovery::Error, OtherFetchError>;

namespace AuthVerificationSupport {

AuthVerificationOutcome outcome(UpstreamProvider provider, bool apiKeyPresent, const ModelFetchResult& fetchResult);

}  // namespace AuthVerificationSupport

// Chooses the key (the credential's environment variable, else the store) only when the
// store holds it, lists the models with it and maps the answer. Never throws.
AuthVerificationOutcome verifyCredential(UpstreamProvider provider, const std::string& secretKey, bool exists,
                                         SecretsProvider& secrets);

// Tests point verification at a local fake: a provider's own base URL can only be one of its
// official ones. Empty restores the provider's preferred base URL.
void setVerificationBaseURLForTesting(std::optional<std::string> baseURL);

}  // namespace corvane::cli
