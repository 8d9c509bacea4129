/*
 * Turns endpoint text from the environment or the build into a normalised origin, then builds the
 * release manifest and artifact URLs under that origin. endpointOrigin chooses the text and passes
 * it through usableOrigin. Callers hand the resulting origin to manifestURL or artifactURL, and
 * artifactURL encodes the artifact name as a single path segment.
 */
#include "cli/support/update_settings.hpp"

#include <boost/url/parse.hpp>

#include "core/format/text.hpp"
#include "core/platform/loopback.hpp"
#include "core/platform/paths.hpp"

namespace corvane::cli::UpdateSettings {

std::optional<std::string> usableOrigin(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    const auto parsed = boost::urls::parse_absolute_uri(trimmed);
    if (!parsed) return std::nullopt;
    const std::string scheme = text::lowercasedAscii(parsed->scheme());
    const bool secure = scheme == "https";
    if (!secure && !(scheme == "http" && isLocalhostURL(trimmed))) return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
        parsed->has_query() || parsed->has_fragment()) {
        return std::nullopt;
    }
    // A lone "/" is accepted but dropped, so the origin never ends in a slash and manifestURL's
    // "/downloads/..." never produces "//".
    if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") return std::nullopt;
    std::string origin = scheme + "://" + std::string(parsed->encoded_host_and_port());
    return origin;
}

std::optional<std::string> endpointOrigin() {
    // A variable that is set but blank falls back to the build setting. A non-blank variable that
    // is unusable gives nullopt and does not fall back.
    if (const auto override = paths::environment(endpointVariable); override && !text::isBlank(*override)) {
        return usableOrigin(*override);
    }
    return usableOrigin(configuredEndpoint);
}

std::string manifestURL(std::string_view origin) {
    return std::string(origin) + "/downloads/corvane-versions.json";
}

std::string artifactURL(std::string_view origin, std::string_view target) {
    return std::string(origin) + "/downloads/" + percentEncodedSegment("corvane-v" + std::string(target));
}

std::string percentEncodedSegment(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // Casting to unsigned char keeps bytes above 0x7F positive, so both nibble indexes stay
        // within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            // The high nibble comes first. For example, a space (0x20) becomes "%20" and byte 0xC3
            // becomes "%C3".
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xF];
        }
    }
    return encoded;
}

}  // namespace corvane::cli::UpdateSettings
