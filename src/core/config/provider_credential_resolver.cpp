#include "core/config/provider_credential_resolver.hpp"

#include "core/config/loopback.hpp"
#include "core/format/text.hpp"

#include <boost/url/parse.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

extern char** environ;

namespace corvane {

EnvironmentMap processEnvironment() {
    EnvironmentMap map;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        map.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return map;
}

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
    if (!name) return false;
    auto variable = environment.find(std::string(*name));
    if (variable != environment.end() && !text::trimmed(variable->second).empty()) return true;
    try {
        return secrets.exists(std::string(*name));
    } catch (const std::exception&) {
        return false;  // an unreadable store simply offers nothing
    }
}

std::string choiceTitle(UpstreamProvider provider) {
    return provider == UpstreamProvider::zAI ? "Z.ai" : std::string(provider.title());
}

}  // namespace

std::vector<ProviderCredentialChoice> configuredProviderChoices(SecretsProvider& secrets,
                                                                const EnvironmentMap& environment) {
    std::vector<ProviderCredentialChoice> choices;
    for (UpstreamProvider provider : UpstreamProvider::allCases()) {
        if (!isConfigured(provider, secrets, environment)) continue;
        choices.push_back({static_cast<std::int64_t>(choices.size()) + 1, std::string(provider.rawValue()),
                           choiceTitle(provider), "Key found"});
    }
    return choices;
}

ProviderSelectionPrompt selectionPrompt(SecretsProvider& secrets, const EnvironmentMap& environment) {
    ProviderSelectionPrompt prompt;
    prompt.availableProviders = configuredProviderChoices(secrets, environment);
    const auto count = static_cast<std::int64_t>(prompt.availableProviders.size());
    prompt.addNewAPIKeyIndex = count + 1;
    prompt.addNewProviderIndex = count + 2;
    return prompt;
}

namespace {

enum class OverrideTrust { official, loopback, privateNetwork, invalid };

struct OverrideClassification {
    OverrideTrust trust;
    std::string reason;
};

bool isHTTPScheme(std::string_view scheme) {
    const std::string lower = text::lowercasedAscii(scheme);
    return lower == "http" || lower == "https";
}

OverrideClassification classifyOverride(std::string_view rawOverride, UpstreamProvider provider) {
    const std::string trimmed = text::trimmed(rawOverride);
    if (trimmed.empty()) return {OverrideTrust::invalid, std::string(overrideEmptyReason)};
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed || !isHTTPScheme(parsed->scheme()) || !parsed->has_authority() || parsed->encoded_host().empty())
        return {OverrideTrust::invalid, std::string(overrideNotHTTPReason)};
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
        return {OverrideTrust::invalid, std::string(overrideComponentsReason)};
    if (isLocalhostURL(trimmed)) return {OverrideTrust::loopback, {}};
    if (provider.isLocal() && isPrivateNetworkURL(trimmed)) return {OverrideTrust::privateNetwork, {}};

    if (const auto normalized = normalizedBaseURL(trimmed)) {
        std::vector<std::string_view> candidates{provider.defaultAPIBaseURL()};
        for (auto alternate : provider.alternateAPIBaseURLs()) candidates.push_back(alternate);
        for (auto candidate : candidates) {
            if (normalizedBaseURL(candidate) == normalized) return {OverrideTrust::official, {}};
        }
    }
    return {OverrideTrust::invalid, std::string(overrideUntrustedReason)};
}

std::optional<std::string> environmentKey(const std::string& name, const EnvironmentMap& environment) {
    auto variable = environment.find(name);
    if (variable == environment.end() || text::trimmed(variable->second).empty()) return std::nullopt;
    return variable->second;
}

}  // namespace

std::optional<std::string> normalizedBaseURL(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return std::nullopt;
    std::string path(parsed->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string result = text::lowercasedAscii(parsed->scheme()) + "://" + text::lowercasedAscii(parsed->encoded_host());
    if (parsed->has_port()) result += ":" + std::string(parsed->port());
    return result + path;
}

bool isPrivateIPv4(std::string_view host) {
    std::vector<int> values;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        std::string_view piece = host.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::string_view digits = piece;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty() || digits.size() > 4) return false;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (negative) value = -value;
        if (value < 0 || value > 255) return false;
        values.push_back(value);
    }
    if (values.size() != 4) return false;
    return values[0] == 10 || (values[0] == 172 && values[1] >= 16 && values[1] <= 31) ||
           (values[0] == 192 && values[1] == 168) || (values[0] == 169 && values[1] == 254);
}

bool isPrivateNetworkURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return false;
    std::string host = text::lowercasedAscii(parsed->host_address());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    if (text::hasSuffix(host, ".local")) return true;
    if (isPrivateIPv4(host)) return true;
    if (host.find(':') == std::string::npos) return false;
    return text::hasPrefix(host, "fc") || text::hasPrefix(host, "fd") || text::hasPrefix(host, "fe80:");
}

ProviderCredentialResolution resolveExplicit(UpstreamProvider provider, const std::optional<std::string>& explicitKey,
                                             const std::optional<std::string>& upstreamURL, SecretsProvider& secrets,
                                             const EnvironmentMap& environment, bool selectedFromStoredCredentials) {
    std::optional<OverrideTrust> trust;
    if (upstreamURL) {
        auto classification = classifyOverride(*upstreamURL, provider);
        if (classification.trust == OverrideTrust::invalid)
            return InvalidUpstreamURL{provider, *upstreamURL, classification.reason};
        trust = classification.trust;
    }

    const auto nameView = provider.secretKey();
    const std::optional<std::string> name = nameView ? std::optional<std::string>(std::string(*nameView)) : std::nullopt;
    std::optional<std::string> key;
    if (explicitKey) {
        key = explicitKey;
    } else if (trust == OverrideTrust::loopback || trust == OverrideTrust::privateNetwork || !name) {
        key.reset();
    } else if (auto fromEnvironment = environmentKey(*name, environment)) {
        key = fromEnvironment;
    } else {
        try {
            key = secrets.get(*name);
        } catch (const std::exception&) {
            key.reset();
        }
    }

    const std::string baseURL = upstreamURL ? *upstreamURL : provider.preferredAPIBaseURL();
    if (key || provider.isLocal() || isLocalhostURL(baseURL))
        return ResolvedProviderCredential{provider, key, name, selectedFromStoredCredentials};
    return MissingAPIKey{provider, name};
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
    if (prompt.availableProviders.size() != 1) return prompt;
    const auto provider = UpstreamProvider::fromRawValue(prompt.availableProviders.front().provider);
    return resolveExplicit(*provider, explicitKey, upstreamURL, secrets, environment, true);
}

}  // namespace ProviderCredentialResolver

}  // namespace corvane
