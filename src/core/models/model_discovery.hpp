#pragma once
// Live model listing of one provider: GET <base>/models, records kept in the catalogue.
#include "core/config/upstream_provider.hpp"
#include "core/models/upstream_model.hpp"
#include "core/models/verified_models.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ModelDiscovery {

// A listing body above this fails as networkError("response too large").
inline constexpr std::size_t maxListingBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds requestTimeout{15};

// The failure of a listing. A body that is not JSON at all fails with json::ParseError instead.
class Error : public std::runtime_error {
public:
    enum class Kind { httpError, networkError, invalidJSON };

    static Error httpError(int statusCode);
    static Error networkError(std::string description);
    static Error invalidJSON();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    const std::string& description() const { return description_; }
    // "httpError(statusCode: 404)", "networkError(<description>)" or "invalidJSON".
    const std::string& text() const { return text_; }

private:
    Error(Kind kind, int statusCode, std::string description, std::string text);
    Kind kind_;
    int statusCode_ = 0;
    std::string description_;
    std::string text_;
};

// Why a MiniMax listing answered with the provider's fixed list instead of its own.
struct Fallback {
    int statusCode = 200;        // the status that caused it (200: a JSON answer without a "data" listing)
    bool missingListing = false;  // a 200 answer whose JSON had no "data" array of objects
};

struct Listing {
    std::vector<std::string> ids;
    std::optional<Fallback> fallback;
};

struct Options {
    std::chrono::seconds idleTimeout = requestTimeout;
    std::size_t maxBodyBytes = maxListingBytes;
};

// The listing with how it came about; throws Error or json::ParseError.
Listing fetchListing(UpstreamProvider provider, std::string_view baseURL, const std::optional<std::string>& apiKey,
                     const Options& options = {});
// The model ids only; the same failures.
std::vector<std::string> fetchModels(UpstreamProvider provider, std::string_view baseURL,
                                     const std::optional<std::string>& apiKey);
std::vector<std::string> fetchModels(std::string_view baseURL, const std::optional<std::string>& apiKey);

// Records of a listing body, sorted by id (stable). Throws Error::invalidJSON for a shape
// other than {"data": [objects]} and json::ParseError for text that is not JSON.
std::vector<UpstreamModel> parseModelMetadata(std::string_view body);
// Ids of a listing body, sorted; every failure is invalidJSON.
std::vector<std::string> parseModelIDs(std::string_view body);

// Trailing "/" removed, then one trailing "/models".
std::string normalizeDiscoveryBaseURL(std::string_view baseURL);
bool shouldUseFallbackModels(UpstreamProvider provider, int statusCode);

// One ":exacto" id per distinct base, in order of first appearance.
std::vector<std::string> filterExacto(const std::vector<std::string>& ids);
// The ids on the verified list, in order, duplicates kept.
std::vector<std::string> filterVerified(const std::vector<std::string>& ids, const VerifiedModels& verified);

}  // namespace corvane::ModelDiscovery
