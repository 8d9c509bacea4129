#pragma once
// What the auth commands share: the provider lookup, the refusal of providers without a key,
// and the one way the command line names a credential store's backend.
#include <optional>
#include <string>

#include "core/config/upstream_provider.hpp"
#include "core/secrets/secrets_provider.hpp"

namespace corvane::cli {

struct AuthBackendInfo {
    std::string backend;              // "keychain", "file", "keychain+file-fallback", "mixed", "unknown"
    std::optional<std::string> path;  // the secrets file, only for "file"
};

// Reads only what the store recorded and where its file is; never touches a backend.
AuthBackendInfo authBackendInfo(const SecretsProvider& store);

// Exact match on the provider id; otherwise a CLIFailure E001 listing every id.
UpstreamProvider lookupAuthProvider(const std::string& text);

// The provider's credential name; a CLIFailure E041 for providers that take no key.
std::string requireCredentialName(UpstreamProvider provider);

// "Upstream provider (zai, openrouter, ...)."
std::string providerOptionHelp();

}  // namespace corvane::cli
