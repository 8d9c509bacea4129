/*
 * Verifies a provider credential by fetching the provider's model listing with it and mapping the
 * answer to an AuthVerificationOutcome. verifyCredential picks the key and catches every fetch
 * exception into the ModelFetchResult variant. It then hands the variant to
 * AuthVerificationSupport::outcome, which does the mapping. A process-wide override guarded by a
 * mutex replaces the provider's base URL for tests.
 */
#include "cli/commands/auth/auth_verification.hpp"
#include "core/format/error_text.hpp"

#include <cstdlib>
#include <mutex>

namespace corvane::cli {
namespace {

std::mutex overrideMutex;
std::optional<std::string> verificationBaseURLOverride;

// The lock is held only while the override is read and is released before the provider's own URL
// is looked up.
std::string verificationBaseURL(UpstreamProvider provider) {
    {
        std::lock_guard lock(overrideMutex);
        if (verificationBaseURLOverride) return *verificationBaseURLOverride;
    }
    return provider.preferredAPIBaseURL();
}

AuthVerificationOutcome failed(std::string status, std::string error) {
    return {std::move(status), false, std::nullopt, std::move(error)};
}

AuthVerificationOutcome upstreamError(int statusCode) {
    return failed("upstream_error", "Upstream model verification failed (HTTP " + std::to_string(statusCode) + ").");
}

AuthVerificationOutcome invalidResponse() {
    return failed("invalid_response", "Upstream returned an invalid models response.");
}

// Without a key, local providers pass as not_required and all others fail as missing_key.
AuthVerificationOutcome withoutKey(UpstreamProvider provider) {
    if (provider.isLocal()) return {"not_required", true, std::nullopt, std::nullopt};
    return failed("missing_key", "No API key is stored for " + std::string(provider.title()) + ".");
}

}  // namespace

void setVerificationBaseURLForTesting(std::optional<std::string> baseURL) {
    std::lock_guard lock(overrideMutex);
    verificationBaseURLOverride = std::move(baseURL);
}

namespace AuthVerificationSupport {

AuthVerificationOutcome outcome(UpstreamProvider provider, bool apiKeyPresent, const ModelFetchResult& fetchResult) {
    if (!apiKeyPresent) return withoutKey(provider);
    if (const auto* listing = std::get_if<ModelDiscovery::Listing>(&fetchResult)) {
        // The built-in fallback list says nothing about the key: report why it was used.
        if (listing->fallback) {
            return listing->fallback->missingListing ? invalidResponse() : upstreamError(listing->fallback->statusCode);
        }
        // A real listing counts as verified, and the model count is the number of ids returned: 12
        // ids give modelCount 12.
        return {"verified", true, static_cast<std::int64_t>(listing->ids.size()), std::nullopt};
    }
    if (const auto* error = std::get_if<ModelDiscovery::Error>(&fetchResult)) {
        switch (error->kind()) {
            case ModelDiscovery::Error::Kind::httpError:
                // 401 and 403 mean the key itself was refused (rejected); any other HTTP status
                // becomes a generic upstream_error.
                if (error->statusCode() == 401 || error->statusCode() == 403) {
                    return failed("rejected", "Upstream rejected the stored credential (HTTP " +
                                                  std::to_string(error->statusCode()) + ").");
                }
                return upstreamError(error->statusCode());
            case ModelDiscovery::Error::Kind::networkError:
                return failed("unreachable", "Could not reach upstream: " + error->description());
            case ModelDiscovery::Error::Kind::invalidJSON:
                return invalidResponse();
        }
    }
    // The remaining alternative is OtherFetchError, whose description is appended as given.
    const auto& other = std::get<OtherFetchError>(fetchResult);
    return failed("unreachable", "Could not verify upstream credential: " + other.description);
}

}  // namespace AuthVerificationSupport

AuthVerificationOutcome verifyCredential(UpstreamProvider provider, const std::string& secretKey, bool exists,
                                         SecretsProvider& secrets) {
    std::optional<std::string> key;
    if (exists) {
        // A non-empty environment variable named after the credential takes precedence over the
        // store. A variable that is set but empty yields no key, and the store is not consulted.
        if (const char* variable = std::getenv(secretKey.c_str())) {
            if (*variable) key = std::string(variable);
        } else {
            try {
                // A store read failure is treated as no key rather than propagated.
                key = secrets.get(secretKey);
            } catch (const std::exception&) {
                key.reset();
            }
        }
    }
    if (!key || key->empty()) return withoutKey(provider);

    // Initialised so the result always holds a value; each catch below replaces it with the caught
    // error.
    ModelFetchResult result = OtherFetchError{};
    try {
        result = ModelDiscovery::fetchListing(provider, verificationBaseURL(provider), key);
    } catch (const ModelDiscovery::Error& error) {
        result = error;
    } catch (const std::exception& error) {
        result = OtherFetchError{errorText(error)};
    }
    return AuthVerificationSupport::outcome(provider, true, result);
}

}  // namespace corvane::cli
