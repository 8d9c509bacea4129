#pragma once
// The model allow-list of a proxy start: an explicit list, the provider's fallback list, or a
// discovery on a plainly local URL.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/upstream_provider.hpp"

namespace corvane::cli {

struct CLIStartModelResolution {
    std::vector<std::string> models;
    bool wasDiscoveredFromUpstream = false;
    bool operator==(const CLIStartModelResolution&) const = default;
};

namespace CLIStartModelResolver {

class ResolutionError : public std::runtime_error {
public:
    enum class Kind { noModelsDiscovered, unsafeLocalDiscoveryURL };

    static ResolutionError noModelsDiscovered(UpstreamProvider provider, std::string baseURL);
    static ResolutionError unsafeLocalDiscoveryURL(UpstreamProvider provider, std::string baseURL);

    Kind kind() const { return kind_; }
    UpstreamProvider provider() const { return provider_; }
    const std::string& baseURL() const { return baseURL_; }
    // The description is what(); this is the hint beside it.
    std::optional<std::string> recoverySuggestion() const;

    bool operator==(const ResolutionError& other) const {
        return kind_ == other.kind_ && provider_ == other.provider_ && baseURL_ == other.baseURL_;
    }

private:
    ResolutionError(Kind kind, UpstreamProvider provider, std::string baseURL, const std::string& description);
    Kind kind_;
    UpstreamProvider provider_;
    std::string baseURL_;
};

// provider, base URL, key -> model ids; may throw whatever the listing throws.
using DiscoverModels = std::function<std::vector<std::string>(UpstreamProvider, const std::string&,
                                                              const std::optional<std::string>&)>;
// ModelDiscovery::fetchModels.
DiscoverModels defaultDiscovery();

CLIStartModelResolution resolve(const std::optional<std::string>& rawModels, UpstreamProvider provider,
                                const std::optional<std::string>& upstreamURL,
                                const std::optional<std::string>& apiKey,
                                const DiscoverModels& discoverModels = defaultDiscovery());

// Split at ",", pieces trimmed, empty ones dropped; order, case and duplicates kept.
std::vector<std::string> parsedModelList(const std::optional<std::string>& text);
bool isSafeLocalDiscoveryURL(std::string_view text);
bool isLoopbackOrPrivateLANHost(std::string_view host);

}  // namespace CLIStartModelResolver

}  // namespace corvane::cli
