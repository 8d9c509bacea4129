/*
 * Adds the OpenRouter app-attribution headers to a request whose URL host is the host of the
 * default OpenRouter API base URL, or a subdomain of it. Hosts are compared in lower case, and
 * each added header first removes any same-named header regardless of case.
 */
#include "core/upstream/openrouter_attribution.hpp"

#include "core/config/upstream_provider.hpp"
#include "core/format/last_result.hpp"
#include "core/format/text.hpp"

#include <boost/url/parse.hpp>

namespace corvane::OpenRouterAppAttribution {

namespace {

std::optional<std::string> lowerCasedHost(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    // When host_name is empty, the encoded host text is used instead. A reference without an
    // authority gives nothing.
    std::string host = parsed->host_name().empty() ? std::string(parsed->encoded_host()) : parsed->host_name();
    if (host.empty()) return std::nullopt;
    return text::lowercasedAscii(host);
}

}  // namespace

const HeaderList& headers() {
    static const HeaderList list{
        {"HTTP-Referer", std::string(referer)},
        {"X-OpenRouter-Title", std::string(title)},
        {"X-Title", std::string(title)},
    };
    return list;
}

std::string domain() {
    // Computed once per process; if the default URL yields no host, the value is empty and
    // appliesTo always refuses.
    static const std::string host = lowerCasedHost(UpstreamProvider(UpstreamProvider::openRouter).defaultAPIBaseURL()).value_or(std::string());
    return host;
}

bool appliesTo(std::optional<std::string_view> url) {
    if (!url) return false;
    thread_local LastResult<bool> last;
    return last.get(*url, [&] {
        auto host = lowerCasedHost(*url);
        if (!host) return false;
        const std::string root = domain();
        if (root.empty()) return false;
        if (*host == root) return true;
        // A subdomain must end in "." plus the root and have at least one character before that
        // dot, so a host such as "x<root>" without the dot does not match.
        return host->size() > root.size() + 1 && text::hasSuffix(*host, "." + root);
    });
}

void apply(std::optional<std::string_view> url, HeaderList& target) {
    if (!appliesTo(url)) return;
    // The appended headers land at the end of the list, replacing any earlier copies whatever
    // their case.
    for (const auto& field : headers()) {
        // (Clang 14, which builds the fuzz targets, cannot capture a structured binding.)
        std::erase_if(target,
                      [&](const auto& header) { return text::equalsIgnoringAsciiCase(header.first, field.first); });
        target.emplace_back(field.first, field.second);
    }
}

}  // namespace corvane::OpenRouterAppAttribution
