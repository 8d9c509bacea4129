// The base-URL preference of the desktop application, read from its defaults domain.
#include "core/config/upstream_provider.hpp"

#include "core/format/text.hpp"
#include "core/platform/property_list.hpp"

#include <boost/url/parse.hpp>

#include <exception>

namespace corvane {

// Always returns one of the provider's known URLs. An absent, blank, malformed or unlisted
// preference yields the default, as does one equal to the default; only an exact match with an
// alternate returns that alternate.
std::string UpstreamProvider::apiBaseURL(const std::optional<std::string>& savedPreference) const {
    const std::string fallback(defaultAPIBaseURL());
    if (!savedPreference) return fallback;

    std::string candidate = text::trimmed(*savedPreference);
    const std::size_t first = candidate.find_first_not_of('/');
    if (first == std::string::npos) return fallback;
    candidate = candidate.substr(first, candidate.find_last_not_of('/') - first + 1);

    auto parsed = boost::urls::parse_uri_reference(candidate);
    // A value with user info, a query or a fragment is rejected before any comparison.
    if (!parsed || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return fallback;

    if (candidate == defaultAPIBaseURL()) return fallback;
    for (std::string_view alternate : alternateAPIBaseURLs()) {
        if (candidate == alternate) return std::string(alternate);
    }
    return fallback;
}

std::string UpstreamProvider::preferredAPIBaseURL() const {
    std::optional<std::string> saved;
    try {
        const UserDefaults defaults{std::string(userDefaultsSuiteName)};
        // The key is the prefix followed by the provider id.
        saved = defaults.string(std::string(upstreamAPIBaseURLPreferencePrefix) + std::string(rawValue()));
    } catch (const std::exception&) {
        // An unreadable suite is the same as no preference.
    }
    return apiBaseURL(saved);
}

}  // namespace corvane
