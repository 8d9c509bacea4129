/*
 * Decides which model ids a proxy start allows. A non-empty explicit list wins, then the
 * provider's fallback list, then a listing fetched through an injectable DiscoverModels. The
 * listing is fetched only from a base URL that isSafeLocalDiscoveryURL accepts, and that check
 * hands the URL's host to isLoopbackOrPrivateLANHost. Failures are ResolutionError values carrying
 * the provider, the URL and a recovery hint.
 */
#include "cli/support/start_model_resolver.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

#include "core/format/text.hpp"
#include "core/models/model_discovery.hpp"

namespace corvane::cli::CLIStartModelResolver {
namespace {

std::string titleOf(UpstreamProvider provider) { return std::string(provider.title()); }

bool isDecimalByte(std::string_view piece, int& value) {
    if (piece.empty()) return false;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
    }
    // The digit loop has already rejected signs and spaces before from_chars runs. Leading zeros
    // pass, so "010" reads as 10.
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    return error == std::errc() && end == piece.data() + piece.size() && value >= 0 && value <= 255;
}

}  // namespace

ResolutionError::ResolutionError(Kind kind, UpstreamProvider provider, std::string baseURL,
                                 const std::string& description)
    : std::runtime_error(description), kind_(kind), provider_(provider), baseURL_(std::move(baseURL)) {}

ResolutionError ResolutionError::noModelsDiscovered(UpstreamProvider provider, std::string baseURL) {
    // The description is built from baseURL before that string is moved into the error.
    const std::string description = "No " + titleOf(provider) + " models were discovered at " + baseURL + ".";
    return ResolutionError(Kind::noModelsDiscovered, provider, std::move(baseURL), description);
}

ResolutionError ResolutionError::unsafeLocalDiscoveryURL(UpstreamProvider provider, std::string baseURL) {
    const std::string description =
        "Refusing to discover " + titleOf(provider) + " models from unsafe local-provider URL " + baseURL + ".";
    return ResolutionError(Kind::unsafeLocalDiscoveryURL, provider, std::move(baseURL), description);
}

std::optional<std::string> ResolutionError::recoverySuggestion() const {
    switch (kind_) {
        case Kind::noModelsDiscovered:
            if (provider_ == UpstreamProvider::ollama) {
                return "Pull a model on the Ollama server, verify OLLAMA_HOST exposes it on the LAN, or pass --model <id>.";
            }
            return "Load a model in " + titleOf(provider_) + ", verify the local server is reachable, or pass --model <id>.";
        case Kind::unsafeLocalDiscoveryURL:
            return "Use an http(s) URL with no userinfo, query, or fragment, and a loopback or private LAN host; "
                   "otherwise pass --model <id> to skip discovery.";
    }
    return std::nullopt;
}

DiscoverModels defaultDiscovery() {
    return [](UpstreamProvider provider, const std::string& baseURL, const std::optional<std::string>& key) {
        return ModelDiscovery::fetchModels(provider, baseURL, key);
    };
}

std::vector<std::string> parsedModelList(const std::optional<std::string>& text) {
    std::vector<std::string> models;
    if (!text) return models;
    std::size_t start = 0;
    // Using <= lets the piece after the last comma be read. "a, b,,c " gives [a, b, c], and an
    // empty text gives no models.
    while (start <= text->size()) {
        auto comma = text->find(',', start);
        if (comma == std::string::npos) comma = text->size();
        auto piece = text::trimmed(std::string_view(*text).substr(start, comma - start));
        if (!piece.empty()) models.push_back(std::move(piece));
        start = comma + 1;
    }
    return models;
}

bool isLoopbackOrPrivateLANHost(std::string_view rawHost) {
    const std::string host = text::lowercasedAscii(rawHost);
    if (host == "localhost") return true;
    // Brackets are stripped so that "[::1]" and "::1" both match the IPv6 checks below.
    std::string_view stripped = host;
    while (!stripped.empty() && stripped.front() == '[') stripped.remove_prefix(1);
    while (!stripped.empty() && stripped.back() == ']') stripped.remove_suffix(1);
    if (stripped == "::1") return true;
    // fe80: is the IPv6 link-local prefix, and the fc and fd prefixes cover unique-local
    // addresses.
    if (text::hasPrefix(stripped, "fe80:") || text::hasPrefix(stripped, "fc") || text::hasPrefix(stripped, "fd")) {
        return true;
    }
    std::vector<int> values;
    std::size_t start = 0;
    // The IPv4 test splits the unstripped host at dots and needs exactly four pieces, each a
    // decimal from 0 to 255. Any other piece, such as a name label, ends the test with false.
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        if (dot == std::string::npos) dot = host.size();
        auto piece = std::string_view(host).substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) continue;
        int value = 0;
        if (!isDecimalByte(piece, value)) return false;
        values.push_back(value);
    }
    if (values.size() != 4) return false;
    return values[0] == 10 || values[0] == 127 || (values[0] == 172 && values[1] >= 16 && values[1] <= 31) ||
           (values[0] == 192 && values[1] == 168) || (values[0] == 169 && values[1] == 254);
}

bool isSafeLocalDiscoveryURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed || !parsed->has_scheme()) return false;
    const std::string scheme = text::lowercasedAscii(parsed->scheme());
    if (scheme != "http" && scheme != "https") return false;
    // A URL with credentials, a query or a fragment is refused outright, whatever its host.
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return false;
    if (!parsed->has_authority()) return false;
    const std::string host = text::trimmed(parsed->host());
    if (host.empty()) return false;
    return isLoopbackOrPrivateLANHost(host);
}

CLIStartModelResolution resolve(const std::optional<std::string>& rawModels, UpstreamProvider provider,
                                const std::optional<std::string>& upstreamURL,
                                const std::optional<std::string>& apiKey, const DiscoverModels& discoverModels) {
    auto explicitModels = parsedModelList(rawModels);
    // The second member says whether the list came from the upstream, so explicit and fallback
    // lists report false.
    if (!explicitModels.empty()) return {std::move(explicitModels), false};

    if (auto fallback = provider.fallbackModelIDs(); fallback && !fallback->empty()) {
        return {std::vector<std::string>(fallback->begin(), fallback->end()), false};
    }

    std::string baseURL = upstreamURL ? text::trimmed(*upstreamURL) : std::string();
    // A missing or whitespace-only upstream URL falls back to the provider's preferred base URL.
    if (baseURL.empty()) baseURL = provider.preferredAPIBaseURL();

    if (isSafeLocalDiscoveryURL(baseURL)) {
        std::vector<std::string> models;
        // Any exception thrown by the discovery callback passes through unchanged.
        for (const auto& id : discoverModels(provider, baseURL, apiKey)) {
            auto trimmedID = text::trimmed(id);
            if (!trimmedID.empty()) models.push_back(std::move(trimmedID));
        }
        // A listing that holds only blank ids counts as empty and fails the start.
        if (models.empty()) throw ResolutionError::noModelsDiscovered(provider, baseURL);
        return {std::move(models), true};
    }
    // Only local providers must be discoverable. A remote provider with no usable list returns an
    // empty resolution marked as not discovered.
    if (provider.isLocal()) throw ResolutionError::unsafeLocalDiscoveryURL(provider, baseURL);
    return {};
}

}  // namespace corvane::cli::CLIStartModelResolver
