#pragma once
// The first gate of every request: only requests addressed to this loopback
// listener, never from a browser page, and inference bodies declared as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct LocalHTTPHeaderField {
    std::string name;
    std::string value;
    bool operator==(const LocalHTTPHeaderField&) const = default;
};

namespace LocalRequestAdmissionPolicy {

struct Rejection {
    int statusCode = 0;
    std::string message;
    bool operator==(const Rejection&) const = default;
};

// No value when admitted. listenerPort 0 means that no port is fixed.
std::optional<Rejection> rejection(std::string_view method, std::string_view requestTarget,
                                   const std::vector<LocalHTTPHeaderField>& headers, std::uint16_t listenerPort);

// The Host rule, exposed for tests.
bool isAllowedLoopbackAuthority(std::string_view host, std::uint16_t listenerPort);

}  // namespace LocalRequestAdmissionPolicy
}  // namespace corvane
