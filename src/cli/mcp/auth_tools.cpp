// "auth_status" and "auth_set": the credential state of providers, and storing one key with
// the call's own consent. The key never appears in a result.
#include <exception>
#include <string>

#include "cli/commands/auth/auth_support.hpp"
#include "cli/mcp/mcp_argument_validator.hpp"
#include "cli/mcp/readiness_tools.hpp"
#include "core/contract/provider_auth_payload.hpp"
#include "core/format/error_text.hpp"
#include "core/secrets/api_key_validator.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli::mcp {
namespace {

// A lookup that fails counts as not stored.
bool storeHolds(SecretsProvider& store, std::string_view name) {
    // An exception from the store reads as not stored, so one bad lookup does not fail the whole
    // status call.
    try {
        return store.exists(std::string(name));
    } catch (const std::exception&) {
        return false;
    }
}

// A provider without a secret key is "not_required" with backend "none"; otherwise a stored key
// gives "stored", a missing one "optional" for local providers or "not_set" for the rest.
ProviderAuthPayload authPayload(UpstreamProvider provider, SecretsProvider& secrets, const AuthBackendInfo& backend,
                                bool includePath) {
    const std::string id(provider.rawValue());
    const auto name = provider.secretKey();
    if (!name) return {id, "not_required", false, "none"};
    const bool stored = storeHolds(secrets, *name);
    const std::string status = stored ? "stored" : (provider.isLocal() ? "optional" : "not_set");
    ProviderAuthPayload payload{id, status, stored, backend.backend};
    if (includePath) payload.path = backend.path;
    return payload;
}

}  // namespace

ToolOutcome authStatusTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    // One store is made per call and shared by every provider's lookup.
    auto store = SecretsProviderFactory::make();
    const AuthBackendInfo backend = authBackendInfo(*store);
    // A missing provider asks for all providers; an invalid one is refused with the list of valid
    // ones.
    const auto provider = MCPArgumentValidator::optionalProvider(argumentValue(call.arguments, "provider"), tool);
    if (!provider.succeeded()) {
        return toolError(tool, provider.failure().code, provider.failure().message, MCPArgumentValidator::validProvidersText());
    }
    if (const auto& one = provider.value()) {
        // A single provider's payload carries the store path itself.
        auto payload = authPayload(*one, *store, backend, true);
        std::string text = payload.provider + ": " + payload.status + " (" + payload.backend + ")";
        return toolSuccess(tool, toJson(payload), std::move(text));
    }
    ProvidersAuthPayload all;
    // In the all-providers answer the path is left out of each entry and given once at the top.
    for (const auto& each : UpstreamProvider::allCases()) all.providers.push_back(authPayload(each, *store, backend, false));
    all.path = backend.path;
    std::string text = "Auth status returned for " + std::to_string(all.providers.size()) + " providers.";
    return toolSuccess(tool, toJson(all), std::move(text));
}

ToolOutcome authSetTool(const ToolCallContext& call) {
    const auto tool = call.tool;
    // Consent is checked first, so without it the key is never read, validated or stored.
    if (!flagArgument(call.arguments, "allow_secret_write")) {
        return toolError(tool, "E045_SECRET_WRITE_NOT_ALLOWED",
                         "auth_set writes to the user's secrets store and requires allow_secret_write: true.",
                         std::string("Ask the user for permission, then retry with allow_secret_write: true."));
    }
    std::optional<UpstreamProvider> provider;
    // A provider that is not a string leaves provider empty and gets E001.
    if (const auto* value = argumentValue(call.arguments, "provider"); value && value->is_string()) {
        provider = UpstreamProvider::fromRawValue(value->get_string());
    }
    if (!provider) return toolError(tool, "E001", "Unknown or missing provider.", MCPArgumentValidator::validProvidersText());
    const std::string id(provider->rawValue());
    const auto credentialName = provider->secretKey();
    // Providers without a secret key name have nowhere to store one and are refused.
    if (!credentialName) {
        return toolError(tool, "E041", "Provider " + id + " does not require an API key.",
                         std::string("Choose a cloud provider, or 9router when its endpoint requires a bearer token."));
    }
    const auto keyRead = keyArgument(call.arguments, std::nullopt, tool);
    // Errors from reading the key argument are returned unchanged.
    if (keyRead.error) return *keyRead.error;
    // A missing key becomes empty and is refused as E040.
    const std::string key = keyRead.value.value_or("");
    if (key.empty()) {
        return toolError(tool, "E040", "API key is empty or whitespace-only.", std::string("Retry with a non-empty key."));
    }
    // The key's format is checked before any store is opened, so a rejected key never reaches it.
    const auto check = APIKeyValidator::validate(key, *provider);
    if (!check.succeeded) return toolError(tool, check.code, check.message, check.hint);

    auto store = SecretsProviderFactory::make();
    try {
        store->set(std::string(*credentialName), key);
    } catch (const std::exception& error) {
        // Store errors name files and statuses, never the value.
        return toolError(tool, "E043", "Failed to write API key for provider " + id + ": " + errorText(error),
                         std::string("Verify secrets store permissions and retry."));
    }
    // Backend and path are read after the write; the result and its text name the backend, never
    // the key.
    const AuthBackendInfo backend = authBackendInfo(*store);
    ProviderAuthPayload payload{id, "stored", true, backend.backend, backend.path};
    std::string text = "Stored API key for " + id + " in " + backend.backend + " backend.";
    return toolSuccess(tool, toJson(payload), std::move(text));
}

}  // namespace corvane::cli::mcp
