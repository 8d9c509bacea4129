#pragma once
// A proxy on a loopback port in front of a fake provider, for tests that send one exchange
// through it and look at both sides.
#include "core/engine/proxy_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {
class SessionStats;
}

namespace corvane::testing {

struct ProxyAgainstFake {
    // The provider's key is "sk-provider", the proxy's session "proxy-session".
    // `adjust` changes the settings before the proxy starts.
    explicit ProxyAgainstFake(UpstreamProvider provider, std::shared_ptr<SessionStats> stats = nullptr,
                              const std::function<void(ProxyConfigurationSettings&)>& adjust = nullptr);
    ~ProxyAgainstFake();

    // POSTs the JSON body to the path and reads the answer.
    std::optional<RawResponse> exchange(const std::string& path, const std::string& body);

    FakeUpstream upstream;
    ProxyServer server{1};
    std::uint16_t port = 0;
};

}  // namespace corvane::testing
