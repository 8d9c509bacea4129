/*
 * Starts a proxy on loopback that points at a fake upstream, using fixed provider key and session
 * values. adjust can override any setting, and the port the server returns is stored for later.
 * exchange opens a new connection for each POST and closes it once the answer is read.
 */
#include "support/proxy_against_fake.hpp"

#include "core/records/session_stats.hpp"

namespace corvane::testing {

ProxyAgainstFake::ProxyAgainstFake(UpstreamProvider provider, std::shared_ptr<SessionStats> stats,
                                   const std::function<void(ProxyConfigurationSettings&)>& adjust) {
    ProxyConfigurationSettings settings{.host = "127.0.0.1", .port = 0, .upstreamProvider = provider};
    settings.upstreamAPIBaseURL = upstream.baseURL();
    settings.upstreamAPIKey = "sk-provider";
    settings.sessionID = "proxy-session";
    settings.sessionStats = std::move(stats);
    // adjust runs after the defaults, so it can override any of them, including the port.
    if (adjust) adjust(settings);
    port = server.start(ProxyConfiguration(settings));
}

ProxyAgainstFake::~ProxyAgainstFake() { server.stop(); }

std::optional<RawResponse> ProxyAgainstFake::exchange(const std::string& path, const std::string& body) {
    RawConnection client(port);
    client.send(httpRequest("POST", path,
                            {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}},
                            body));
    // Uses readResponse's default ten-second limit; nullopt if the proxy closes or stays silent.
    return client.readResponse();
}

}  // namespace corvane::testing
