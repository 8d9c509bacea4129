#pragma once
// The fixed failures of the proxy server and of the upstream URL builder.
#include <stdexcept>
#include <string>

namespace corvane {

class ProxyEngineError : public std::runtime_error {
public:
    enum class Kind { bindFailed, noThread, alreadyRunning, notRunning, invalidUpstreamURL };

    static ProxyEngineError bindFailed(const std::string& message) {
        return ProxyEngineError(Kind::bindFailed, "Bind failed: " + message);
    }
    // A thread the server needs could not be made (a limit on this user's processes, above all).
    static ProxyEngineError noThread(const std::string& reason) {
        return ProxyEngineError(Kind::noThread, "Could not start a proxy thread: " + reason);
    }
    static ProxyEngineError alreadyRunning() { return ProxyEngineError(Kind::alreadyRunning, "Proxy is already running."); }
    static ProxyEngineError notRunning() { return ProxyEngineError(Kind::notRunning, "Proxy is not running."); }
    static ProxyEngineError invalidUpstreamURL() {
        return ProxyEngineError(Kind::invalidUpstreamURL, "Invalid upstream URL.");
    }

    Kind kind() const { return kind_; }

private:
    ProxyEngineError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

}  // namespace corvane
