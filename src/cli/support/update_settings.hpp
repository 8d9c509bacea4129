#pragma once
// Where `update` looks for releases. The endpoint is a build setting (empty by default)
// that the environment variable CORVANE_UPDATE_ENDPOINT overrides at run time; both must
// name an origin: https, or http on a loopback host, without path, query or credentials.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli::UpdateSettings {

// CORVANE_UPDATE_ENDPOINT as configured at build time (defined by each program's build).
extern const char* const configuredEndpoint;

inline constexpr const char* endpointVariable = "CORVANE_UPDATE_ENDPOINT";
inline constexpr const char* noEndpointDescription = "No usable update endpoint is configured.";

// "scheme://host[:port]" of a usable origin text; nullopt otherwise.
std::optional<std::string> usableOrigin(std::string_view text);
// The override when the variable is set and not blank, else the build setting.
std::optional<std::string> endpointOrigin();

std::string manifestURL(std::string_view origin);
// The artifact of `target`: the name "corvane-v<target>" as one encoded path segment.
std::string artifactURL(std::string_view origin, std::string_view target);
// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as %XX (upper-case hex).
std::string percentEncodedSegment(std::string_view text);

}  // namespace corvane::cli::UpdateSettings
