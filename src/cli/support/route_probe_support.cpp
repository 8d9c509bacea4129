/*
 * Provides the checks route test makes before and after reaching a proxy. canonicalEndpoint
 * reduces an http(s) base URL to a comparable form. requireEndpoint compares two such forms.
 * validateIdentity checks a proxy's reported provider, model, session and endpoint against the
 * expected route. Every failure is thrown as RouteProbeFailure with a complete sentence.
 */
#include "cli/support/route_probe_support.hpp"

#include <boost/url/parse.hpp>

#include "core/format/json.hpp"
#include "core/format/text.hpp"

namespace corvane::cli::RouteProbeSupport {
namespace {

constexpr const char* identityMismatch =
    "The running route serves a different provider/model or cannot prove its identity. Apply the selected route.";

}  // namespace

std::optional<std::string> canonicalEndpoint(std::string_view text) {
    const auto url = boost::urls::parse_uri_reference(text);
    if (!url) return std::nullopt;
    const std::string scheme = text::lowercasedAscii(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url->has_authority() || url->encoded_host().empty()) return std::nullopt;
    if (url->has_userinfo() || url->has_query() || url->has_fragment()) return std::nullopt;

    std::string path(url->encoded_path());
    std::string port(url->port());
    // Boost.URL 1.81 reads "http://h:x/p" as port "" and path "x/p"; that names no endpoint.
    if (!path.empty() && path.front() != '/') return std::nullopt;
    if (port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();

    std::string canonical = scheme + "://" + text::lowercasedAscii(url->encoded_host());
    if (!port.empty()) canonical += ":" + port;
    return canonical + path;
}

// If either side cannot be put in canonical form, that counts as a mismatch, so malformed URLs
// never pass.
void requireEndpoint(std::string_view actual, std::string_view expected) {
    const auto actualForm = canonicalEndpoint(actual);
    const auto expectedForm = canonicalEndpoint(expected);
    if (actualForm && expectedForm && *actualForm == *expectedForm) return;
    throw RouteProbeFailure("Endpoint mismatch: Wayloft uses " + std::string(actual) + ", while the app expects " +
                            std::string(expected) + ". Update the CLI or apply the correct route; no inference was sent.");
}

// Provider, model, a string endpoint and a non-empty session id are checked before the endpoint
// comparison. A wrong provider or model therefore reports the identity message, not the endpoint
// one.
std::string validateIdentity(const boost::json::object& identity, std::string_view provider, std::string_view model,
                             std::string_view endpoint) {
    if (json::stringMember(identity, "provider") != std::optional<std::string>(provider))
        throw RouteProbeFailure(identityMismatch);
    if (json::stringMember(identity, "model") != std::optional<std::string>(model))
        throw RouteProbeFailure(identityMismatch);
    const auto reported = json::stringMember(identity, "endpoint");
    if (!reported) throw RouteProbeFailure(identityMismatch);
    auto session = json::stringMember(identity, "session_id");
    if (!session || session->empty()) throw RouteProbeFailure(identityMismatch);
    requireEndpoint(*reported, endpoint);
    return std::move(*session);
}

}  // namespace corvane::cli::RouteProbeSupport
