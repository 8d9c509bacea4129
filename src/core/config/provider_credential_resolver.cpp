#include "core/config/provider_credential_resolver.hpp"

#include "core/format/text.hpp"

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

}  // namespace ProviderCredentialResolver

}  // namespace corvane
