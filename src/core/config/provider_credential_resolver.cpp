/*
 * Decides which upstream provider and API key a proxy uses, and whether a custom upstream URL is
 * acceptable for it. resolve takes the named provider or, when none is named, builds a numbered
 * selection prompt from providers whose key is in the environment or the secrets store, choosing
 * directly when exactly one is found. classifyOverride sorts a URL into loopback, private network,
 * official or invalid, and resolveExplicit uses that to pick a key and to keep stored and
 * environment keys from local overrides. Store errors count as no key.
 */
#include "core/config/provider_credential_resolver.hpp"

#include "core/format/text.hpp"
#include "core/platform/loopback.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <charconv>

namespace corvane {

// Choices print with their own index, followed by the two add entries at the indices
// selectionPrompt set.
std::string ProviderSelectionPrompt::humanList() const {
    std::string text = "Available current providers:";
    for (const auto& choice : availableProviders) {
        text += "\n" + std::to_string(choice.index) + ". " + choice.title + " (" + choice.status + ")";
    }
    text += "\n" + std::to_string(addNewAPIKeyIndex) + ". Add new API key";
    text += "\n" + std::to_string(addNewProviderIndex) + ". Add new provider";
    return text;
}

boost::json::value toJson(const ProviderCredentialChoice& choice) {
    boost::json::object object;
    object["index"] = choice.index;
    object["provider"] = choice.provider;
    object["title"] = choice.title;
    object["status"] = choice.status;
    return object;
}

// JSON keys are snake_case, unlike the C++ member names.
boost::json::value toJson(const ProviderSelectionPrompt& prompt) {
    boost::json::array providers;
    for (const auto& choice : prompt.availableProviders) providers.push_back(toJson(choice));
    boost::json::object object;
    object["available_providers"] = std::move(providers);
    object["add_new_api_key_index"] = prompt.addNewAPIKeyIndex;
    object["add_new_provider_index"] = prompt.addNewProviderIndex;
    return object;
}

namespace ProviderCredentialResolver {

namespace {

bool isConfigured(UpstreamProvider provider, SecretsProvider& secrets, const EnvironmentMap& environment) {
    const auto name = provider.secretKey();
    // A provider without a secret key name is never offered.
    if (!name) return false;
    auto variable = environment.find(std::string(*name));
    // A non-blank environment variable counts before the store is asked; a blank one falls through
    // to the store.
    if (variable != environment.end() && !text::trimmed(variable->second).empty()) return true;
    try {
        return secrets.exists(std::string(*name));
    } catch (const std::exception&) {
        return false;  // an unreadable store simply offers nothing
    }
}

std::string choiceTitle(UpstreamProvider provider) {
    // Only zAI gets a title other than provider.title().
    return provider == UpstreamProvider::zAI ? "Z.ai" : std::string(provider.title());
}

}  // namespace

std::vector<ProviderCredentialChoice> configuredProviderChoices(SecretsProvider& secrets,
                                                                const EnvironmentMap& environment) {
    std::vector<ProviderCredentialChoice> choices;
    for (UpstreamProvider provider : UpstreamProvider::allCases()) {
        if (!isConfigured(provider, secrets, environment)) continue;
        // Indices are 1-based and contiguous in allCases() order, counting only configured
        // providers.
        choices.push_back({static_cast<std::int64_t>(choices.size()) + 1, std::string(provider.rawValue()),
                           choiceTitle(provider), "Key found"});
    }
    return choices;
}

ProviderSelectionPrompt selectionPrompt(SecretsProvider& secrets, const EnvironmentMap& environment) {
    ProviderSelectionPrompt prompt;
    prompt.availableProviders = configuredProviderChoices(secrets, environment);
    const auto count = static_cast<std::int64_t>(prompt.availableProviders.size());
    // The two add entries follow the providers: with two configured providers they get 3 and 4,
    // with none 1 and 2.
    prompt.addNewAPIKeyIndex = count + 1;
    prompt.addNewProviderIndex = count + 2;
    return prompt;
}

namespace {

std::optional<boost::urls::url_view> parsedURL(std::string_view text) {
    // The view points into text, so callers keep that string alive while using the result.
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

bool hasExtraComponents(const boost::urls::url_view& url) {
    return url.has_userinfo() || url.has_query() || url.has_fragment();
}

std::optional<std::string> environmentValue(const EnvironmentMap& environment, std::string_view name) {
    auto found = environment.find(std::string(name));
    if (found == environment.end() || text::trimmed(found->second).empty()) return std::nullopt;
    // The value is returned untrimmed; only the blank test trims.
    return found->second;
}

std::optional<std::string> storedValue(SecretsProvider& secrets, std::string_view name) {
    try {
        return secrets.get(std::string(name));
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable store counts as no key
    }
}

}  // namespace

bool isPrivateIPv4(std::string_view host) {
    std::vector<int> values;
    std::size_t start = 0;
    // Empty pieces are skipped, so "10.0.0.1." still yields four values while "10..0.1" yields
    // three and fails.
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        auto piece = host.substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) continue;
        std::string_view digits = piece;
        // A single leading + or - is stripped before the digit check, and the sign is reapplied
        // for the range test.
        if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
        if (digits.empty()) return false;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
        }
        int value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size()) return false;
        if (piece.front() == '-') value = -value;
        if (value < 0 || value > 255) return false;
        values.push_back(value);
    }
    if (values.size() != 4) return false;
    return values[0] == 10 || (values[0] == 172 && values[1] >= 16 && values[1] <= 31) ||
           (values[0] == 192 && values[1] == 168) || (values[0] == 169 && values[1] == 254);
}

bool isPrivateNetworkURL(std::string_view text) {
    auto url = parsedURL(text);
    if (!url || !url->has_authority()) return false;
    const std::string host = text::lowercasedAscii(url->host_address());
    if (host.empty()) return false;
    if (text::hasSuffix(host, ".local")) return true;
    if (isPrivateIPv4(host)) return true;
    // Only a host with a colon, an IPv6 literal, is checked for the fc, fd and fe80: prefixes; the
    // host was lowercased above.
    if (host.find(':') == std::string::npos) return false;
    return text::hasPrefix(host, "fc") || text::hasPrefix(host, "fd") || text::hasPrefix(host, "fe80:");
}

std::optional<std::string> normalizedBaseURL(std::string_view text) {
    const std::string trimmedText = text::trimmed(text);
    auto url = parsedURL(trimmedText);
    // Needs a scheme and a non-empty host; user information, a query or a fragment reject the URL.
    if (!url || !url->has_scheme() || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
    if (hasExtraComponents(*url)) return std::nullopt;
    std::string path(url->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string result = text::lowercasedAscii(url->scheme()) + "://" + text::lowercasedAscii(url->encoded_host());
    if (url->has_port()) result += ":" + std::string(url->port());
    return result + path;
}

UpstreamOverrideTrust classifyOverride(std::string_view text, UpstreamProvider provider) {
    using Kind = UpstreamOverrideTrust::Kind;
    const std::string trimmedText = text::trimmed(text);
    // Checks run in order, so the first failing one supplies the reason; the reason stays empty
    // for every accepted kind.
    if (trimmedText.empty()) return {Kind::invalid, std::string(overrideReason::empty)};
    auto url = parsedURL(trimmedText);
    if (!url || !url->has_scheme()) return {Kind::invalid, std::string(overrideReason::notHTTP)};
    const std::string scheme = text::lowercasedAscii(url->scheme());
    if ((scheme != "http" && scheme != "https") || !url->has_authority() || url->encoded_host().empty()) {
        return {Kind::invalid, std::string(overrideReason::notHTTP)};
    }
    if (hasExtraComponents(*url)) return {Kind::invalid, std::string(overrideReason::extraComponents)};
    // Loopback is accepted for any provider, before the local-provider test; a private network
    // only for local providers.
    if (isLocalhostURL(trimmedText)) return {Kind::loopback, {}};
    if (provider.isLocal() && isPrivateNetworkURL(trimmedText)) return {Kind::privateNetwork, {}};
    if (auto normalized = normalizedBaseURL(trimmedText)) {
        std::vector<std::string_view> candidates{provider.defaultAPIBaseURL()};
        for (auto alternate : provider.alternateAPIBaseURLs()) candidates.push_back(alternate);
        for (auto candidate : candidates) {
            // Official means equal to the provider's default or an alternate base URL after
            // normalising both sides.
            if (normalizedBaseURL(candidate) == normalized) return {Kind::official, {}};
        }
    }
    return {Kind::invalid, std::string(overrideReason::notTrusted)};
}

ProviderCredentialResolution resolveExplicit(UpstreamProvider provider, const std::optional<std::string>& explicitKey,
                                             const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                             const EnvironmentMap& environment, bool selectedFromStoredCredentials) {
    bool localOverride = false;
    if (upstreamURL) {
        const auto trust = classifyOverride(*upstreamURL, provider);
        if (trust.kind == UpstreamOverrideTrust::Kind::invalid) {
            // The URL is reported as given, untrimmed.
            return InvalidUpstreamURL{provider, *upstreamURL, trust.reason};
        }
        localOverride = trust.kind == UpstreamOverrideTrust::Kind::loopback ||
                        trust.kind == UpstreamOverrideTrust::Kind::privateNetwork;
    }

    const auto secretName = provider.secretKey();
    const std::optional<std::string> secretKeyName =
        secretName ? std::optional<std::string>(std::string(*secretName)) : std::nullopt;

    // Stored and environment keys never go to a loopback or private-network override.
    std::optional<std::string> key;
    // Precedence is explicit key, then a non-blank environment variable, then the store; an
    // explicit key is used even for a local override.
    if (explicitKey) {
        key = explicitKey;
    } else if (!localOverride && secretName) {
        key = environmentValue(environment, *secretName);
        if (!key) key = storedValue(secrets, *secretName);
    }

    const std::string baseURL = upstreamURL ? *upstreamURL : provider.preferredAPIBaseURL();
    // Without a key, resolution still succeeds for local providers or a localhost base URL;
    // otherwise the key is reported missing under its secret name.
    if (key || provider.isLocal() || isLocalhostURL(baseURL)) {
        return ResolvedProviderCredential{provider, key, secretKeyName, selectedFromStoredCredentials};
    }
    return MissingAPIKey{provider, secretKeyName};
}

ProviderCredentialResolution resolve(const std::optional<std::string>& rawProvider,
                                     const std::optional<std::string>& explicitKey,
                                     const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                     const EnvironmentMap& environment) {
    if (rawProvider) {
        const auto provider = UpstreamProvider::fromRawValue(*rawProvider);
        if (!provider) return UnknownProvider{*rawProvider};
        return resolveExplicit(*provider, explicitKey, upstreamURL, secrets, environment, false);
    }
    auto prompt = selectionPrompt(secrets, environment);
    // Zero or several configured providers return the prompt for the user to choose.
    if (prompt.availableProviders.size() != 1) return prompt;
    const auto provider = UpstreamProvider::fromRawValue(prompt.availableProviders.front().provider);
    // A single configured provider is taken without asking and flagged as chosen from stored
    // credentials.
    return resolveExplicit(*provider, explicitKey, upstreamURL, secrets, environment, true);
}

}  // namespace ProviderCredentialResolver

}  // namespace corvane
