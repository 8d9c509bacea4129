/*
 * Implements the models subcommand and helpers it shares with other callers. runModels validates
 * the filter and picks a provider, either the one given or the single entry of the selection
 * prompt's available providers. It then checks any --url, resolves a key and fetches live model
 * ids through ModelDiscovery. listedModels builds the filtered rows, which are printed as numbered
 * text or as a ModelsPayload inside a JSON envelope. Each failure is a CLIFailure with its own
 * code, raised inside runReporting.
 */
#include "cli/commands/models_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <memory>
#include <ostream>

#include "cli/support/command_failure.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/config/corvane_defaults.hpp"
#include "core/config/provider_credential_resolver.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/error_text.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/models/model_discovery.hpp"
#include "core/models/model_summary_builder.hpp"
#include "core/models/verified_models.hpp"
#include "core/platform/loopback.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

struct ModelsOptions {
    std::optional<std::string> provider;
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::optional<std::string> filter;
    bool metadata = false;
    bool json = false;
};

// An explicit --key (passed through checkedKey) wins. With a custom --url and no --key, no key is
// used, so stored or environment credentials are not sent to that host. Otherwise the key comes
// from the environment variable, then from the secrets store.
std::optional<std::string> keyFor(const ModelsOptions& options, UpstreamProvider provider, SecretsProvider& secrets) {
    if (options.key) return CLIProxyRuntime::checkedKey(options.key);
    if (options.url) return std::nullopt;
    return providerKeyFromEnvironmentOrStore(provider, secrets);
}

void printText(const ModelsOptions& options, const ModelSummaryBuilder::Filtered& rows, std::ostream& out) {
    std::string text;
    // The count follows the mode, summaries with --metadata and ids otherwise, so only one of the
    // two vectors is read.
    const std::size_t count = options.metadata ? rows.summaries.size() : rows.ids.size();
    if (count == 0) {
        out << "No models found.\n";
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Rows are numbered from 1; e.g. the third id prints as "  3. " followed by the id.
        text += "  " + std::to_string(i + 1) + ". ";
        if (!options.metadata) {
            text += rows.ids[i] + "\n";
            continue;
        }
        const auto& summary = rows.summaries[i];
        std::string capabilities;
        for (const auto& capability : summary.capabilities)
            capabilities += (capabilities.empty() ? "" : ", ") + capability;
        // Capabilities are joined with ", "; a model with none shows "no known caps".
        text += summary.id + " [" + (capabilities.empty() ? "no known caps" : capabilities) + "]\n";
    }
    text += "\n" + std::to_string(count) + " models available.\n";
    out << text;
}

void runModels(const ModelsOptions& options, CommandContext& context) {
    // The filter is checked before any secrets or network access, so a bad value fails at once
    // with E034.
    if (options.filter && !ModelSummaryBuilder::filterFromRawValue(*options.filter)) {
        throw CLIFailure("E034", "Invalid model filter: " + *options.filter +
                                     ". Use exacto, verified, tool-calling, or chat.");
    }

    auto secrets = SecretsProviderFactory::make();
    std::string providerID;
    if (options.provider) {
        providerID = *options.provider;
    } else {
        const auto prompt = ProviderCredentialResolver::selectionPrompt(*secrets, processEnvironment());
        // Without --provider exactly one available provider must exist; zero or several both fail
        // with E047, with the list of choices as the hint.
        if (prompt.availableProviders.size() != 1) {
            throw CLIFailure("E047", "Choose an upstream provider with --provider.", prompt.humanList());
        }
        providerID = prompt.availableProviders.front().provider;
    }

    const auto provider = UpstreamProvider::fromRawValue(providerID);
    if (!provider) throw CLIFailure("E001", "Unknown provider: " + providerID);

    // The URL is validated before keys are resolved, so an invalid --url is reported even when no
    // credential exists.
    if (options.url && !isAcceptableModelsURL(*options.url)) {
        throw CLIFailure("E036", "Invalid --url. Use an absolute http(s) base URL with no userinfo, query, or fragment.");
    }

    const auto key = keyFor(options, *provider, *secrets);
    const std::string baseURL = options.url ? *options.url : provider->preferredAPIBaseURL();
    // A missing key is fatal only for remote targets: a local provider or a localhost base URL may
    // be queried without one. The hint differs for a custom --url, where stored credentials are
    // not used.
    if (!key && !provider->isLocal() && !isLocalhostURL(baseURL)) {
        const std::string id(provider->rawValue());
        std::string hint;
        if (options.url) {
            hint = "Pass --key explicitly for a custom --url, or omit --url to use the stored provider credential.";
        } else {
            const auto name = provider->secretKey();
            hint = "Run 'corvane auth set --provider " + id + "', pass --key, or set " +
                   (name ? std::string(*name) : std::string("the provider env var")) + ".";
        }
        throw CLIFailure("E004", "No API key found for provider " + id + ".", hint);
    }

    std::vector<std::string> ids;
    try {
        ids = ModelDiscovery::fetchModels(*provider, baseURL, key);
    } catch (const std::exception& error) {
        throw CLIFailure("E005", "Failed to fetch models: " + modelDiscoveryFailureText(error),
                         "Check your API key and provider URL.");
    }

    const auto rows = listedModels(ids, options.filter, options.metadata);

    if (!options.json) {
        printText(options, rows, context.out);
        return;
    }
    // The JSON payload carries either models or model_summaries, depending on --metadata.
    printEnvelope(AgentEnvelope::forCommand("models", toJson(modelsPayload(*provider, rows, options.metadata))), context);
}

}  // namespace

std::string modelDiscoveryFailureText(const std::exception& error) {
    // Discovery errors supply their own text; any other exception falls back to errorText.
    if (auto* discovery = dynamic_cast<const ModelDiscovery::Error*>(&error)) return discovery->text();
    return errorText(error);
}

// A provider without a credential name resolves to no key at all.
std::optional<std::string> providerKeyFromEnvironmentOrStore(UpstreamProvider provider, SecretsProvider& secrets) {
    const auto name = provider.secretKey();
    if (!name) return std::nullopt;
    // A variable that is present wins even when it is empty.
    if (auto value = std::getenv(std::string(*name).c_str())) return std::string(value);
    try {
        // Any exception from the store is treated as no stored key.
        return secrets.get(std::string(*name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ModelSummaryBuilder::Filtered listedModels(const std::vector<std::string>& ids,
                                           const std::optional<std::string>& filter, bool metadata) {
    VerifiedModels verified;
    // The verified list is fetched only when --metadata or the verified filter needs it; otherwise
    // a default-constructed VerifiedModels is used. Comparing the optional with "verified" is
    // false when no filter is set.
    if (metadata || filter == "verified") {
        // Without an address the list is as unavailable as one that cannot be fetched.
        if (auto url = VerifiedModels::documentURL()) verified = VerifiedModels(VerifiedModels::fetchRemote(*url));
    }
    // Summaries are built for every discovered id before apply receives the filter, the ids, those
    // summaries and the verified list.
    return ModelSummaryBuilder::apply(filter, ids, ModelSummaryBuilder::summaries(ids, verified), verified);
}

// Exactly one of models and modelSummaries is set, and count is that vector's size.
ModelsPayload modelsPayload(UpstreamProvider provider, const ModelSummaryBuilder::Filtered& rows, bool metadata) {
    ModelsPayload payload;
    payload.provider = std::string(provider.rawValue());
    if (metadata) {
        payload.count = static_cast<std::int64_t>(rows.summaries.size());
        payload.modelSummaries = rows.summaries;
    } else {
        payload.count = static_cast<std::int64_t>(rows.ids.size());
        payload.models = rows.ids;
    }
    return payload;
}

boost::json::value toJson(const ModelsPayload& payload) {
    boost::json::object object;
    object["provider"] = payload.provider;
    object["count"] = payload.count;
    // An absent optional leaves its key out of the object instead of writing null.
    if (payload.models) {
        boost::json::array models;
        for (const auto& id : *payload.models) models.emplace_back(id);
        object["models"] = std::move(models);
    }
    if (payload.modelSummaries) {
        boost::json::array summaries;
        for (const auto& summary : *payload.modelSummaries) summaries.push_back(toJson(summary));
        object["model_summaries"] = std::move(summaries);
    }
    return object;
}

// parse_uri rejects relative references outright. The scheme is compared case-insensitively, so an
// upper-case HTTPS passes, and a path after the host is allowed.
bool isAcceptableModelsURL(const std::string& text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_scheme()) return false;
    const std::string scheme = text::lowercasedAscii(parsed->scheme());
    if (scheme != "http" && scheme != "https") return false;
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return false;
    if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return false;
    return true;
}

// Options sit in a shared_ptr captured by the action, because CLI11 fills them after registration
// returns.
void registerModelsCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("models", "List available models from an upstream provider.");
    auto options = std::make_shared<ModelsOptions>();
    command->add_option("--provider", options->provider,
                        "Upstream provider (" + CorvaneDefaults::providerOptionsDescription() + ").");
    command->add_option("--url", options->url, "Override the upstream API base URL.");
    command->add_option("--key", options->key, "Upstream API key. Falls back to keychain/secrets store if omitted.");
    command->add_option("--filter", options->filter, "Filter: exacto, verified, tool-calling, or chat.");
    command->add_flag("--metadata", options->metadata, "Emit model metadata objects instead of simple model IDs.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] {
        runReporting(context, "models", options->json, [&] { runModels(*options, context); });
    });
}

}  // namespace corvane::cli
