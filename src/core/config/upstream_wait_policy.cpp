/*
 * Treats an upstream as local when the provider is local or its base URL names a loopback host.
 */
#include "core/config/upstream_wait_policy.hpp"

#include "core/platform/loopback.hpp"

namespace corvane {

bool UpstreamWaitPolicy::isLocal(UpstreamProvider provider, std::string_view baseURL) {
    return provider.isLocal() || isLocalhostURL(baseURL);
}

}  // namespace corvane
