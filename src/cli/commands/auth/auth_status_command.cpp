/*
 * Reports stored API key presence: with --provider it covers one provider and can verify that key
 * live, and without it every provider becomes a row in a table. Both paths use one store made per
 * run and read it through storeHolds, so any read failure becomes E044. Rows and the single report
 * share ProviderAuthPayload, and providers without a credential name get a fixed not_required
 * payload. --verify without --provider is refused with E045 before any provider is checked.
 */
#include "cli/commands/auth/auth_status_command.hpp"

#include <CLI/App.hpp>

#include <memory>
#include <optional>
#include <ostream>

#include "cli/commands/auth/auth_support.hpp"
#include "cli/commands/auth/auth_verification.hpp"
#include "cli/support/command_failure.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {
namespace {

// Column widths for the plain table; padded never truncates, so longer text pushes the later
// columns right.
constexpr std::size_t providerColumnWidth = 14;
constexpr std::size_t statusColumnWidth = 13;

struct AuthStatusOptions {
    std::optional<std::string> provider;
    bool verify = false;
    bool json = false;
};

// Pads with spaces to a width counted in characters by text::characterCount, not bytes; text
// already at or over the width comes back unchanged. Example: "zai" at width 14 gains 11 spaces.
std::string padded(const std::string& text, std::size_t width) {
    const std::size_t length = text::characterCount(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

// Wraps exists so a store error becomes E044 naming the provider, with the error's text appended.
bool storeHolds(UpstreamProvider provider, const std::string& name, SecretsProvider& store) {
    try {
        return store.exists(name);
    } catch (const std::exception& error) {
        throw CLIFailure("E044",
                         "Failed to read auth status for provider " + std::string(provider.rawValue()) + ": " +
                             errorText(error),
                         "Verify secrets store accessibility and retry.");
    }
}

// A missing key is "optional" for local providers and "not_set" for every other provider.
std::string credentialStatus(UpstreamProvider provider, bool stored) {
    if (stored) return "stored";
    return provider.isLocal() ? "optional" : "not_set";
}

// Fixed row for providers with no credential name: status not_required, stored false, backend
// none.
ProviderAuthPayload keylessPayload(UpstreamProvider provider) {
    return {std::string(provider.rawValue()), "not_required", false, "none"};
}

void addOutcome(ProviderAuthPayload& payload, const AuthVerificationOutcome& outcome) {
    payload.verified = outcome.verified;
    payload.verificationStatus = outcome.status;
    payload.verificationError = outcome.error;
    payload.modelCount = outcome.modelCount;
}

std::string verificationSuffix(const ProviderAuthPayload& payload, bool withError) {
    if (!payload.verificationStatus) return "";
    std::string suffix = "; verification: " + *payload.verificationStatus;
    if (withError && payload.verificationError) suffix += " - " + *payload.verificationError;
    return suffix;
}

// options.provider must hold a value; runAuthStatus calls this only when it does.
void runSingleReport(const AuthStatusOptions& options, SecretsProvider& store, CommandContext& context) {
    const UpstreamProvider provider = lookupAuthProvider(*options.provider);
    const std::string id(provider.rawValue());
    ProviderAuthPayload payload;
    std::string line;

    if (const auto name = provider.secretKey()) {
        const std::string credential(*name);
        const bool stored = storeHolds(provider, credential, store);
        const AuthBackendInfo backend = authBackendInfo(store);
        payload = {id, credentialStatus(provider, stored), stored, backend.backend, backend.path};
        // Verification runs only with --verify; its status, error and model count are copied onto
        // the payload.
        if (options.verify) addOutcome(payload, verifyCredential(provider, credential, stored, store));
        line = id + ": " + payload.status + " (" + backend.backend + ")";
        if (provider.isLocal() && !stored) line += "; optional endpoint key";
        // The plain line includes the verification error here; the keyless branch passes false
        // because its fixed outcome carries none.
        line += verificationSuffix(payload, true);
    } else {
        payload = keylessPayload(provider);
        // Keyless providers count as verified without any upstream request.
        if (options.verify) addOutcome(payload, {"not_required", true, std::nullopt, std::nullopt});
        line = id + ": not_required (no API key needed)" + verificationSuffix(payload, false);
    }

    if (options.json) {
        printEnvelope(AgentEnvelope::forCommand("auth status", toJson(payload)), context);
    } else {
        context.out << line + "\n";
    }
}

// The backend is read once for all rows, but each keyed provider still queries the store, so the
// first failing read aborts the whole table with E044.
void runTableReport(const AuthStatusOptions& options, SecretsProvider& store, CommandContext& context) {
    const AuthBackendInfo backend = authBackendInfo(store);
    ProvidersAuthPayload report;
    report.path = backend.path;
    for (UpstreamProvider provider : UpstreamProvider::allCases()) {
        if (const auto name = provider.secretKey()) {
            const bool stored = storeHolds(provider, std::string(*name), store);
            report.providers.push_back(
                {std::string(provider.rawValue()), credentialStatus(provider, stored), stored, backend.backend,
                 backend.path});
        } else {
            report.providers.push_back(keylessPayload(provider));
        }
    }
    if (options.json) {
        printEnvelope(AgentEnvelope::forCommand("auth status", toJson(report)), context);
    } else {
        context.out << authStatusTable(report.providers) + "\n";
    }
}

void runAuthStatus(const AuthStatusOptions& options, CommandContext& context) {
    auto store = SecretsProviderFactory::make();
    if (options.provider) {
        runSingleReport(options, *store, context);
        return;
    }
    // Reached only when --provider is absent, so --verify on its own always fails here.
    if (options.verify) {
        throw CLIFailure("E045", "--verify requires --provider.", "Run 'corvane auth status --provider zai --verify'.");
    }
    runTableReport(options, *store, context);
}

}  // namespace

// Header, then a dash rule sized to each column (eight dashes for backend), then one line per row.
// Lines are joined with newlines and there is no trailing one; the caller adds it.
std::string authStatusTable(const std::vector<ProviderAuthPayload>& rows) {
    std::string table = padded("provider", providerColumnWidth) + " " + padded("status", statusColumnWidth) + " backend";
    table += "\n" + std::string(providerColumnWidth, '-') + " " + std::string(statusColumnWidth, '-') + " " +
             std::string(8, '-');
    for (const auto& row : rows) {
        table += "\n" + padded(row.provider, providerColumnWidth) + " " + padded(row.status, statusColumnWidth) + " " +
                 row.backend;
    }
    return table;
}

void registerAuthStatusCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command =
        parent.add_subcommand("status", "Show stored API key presence for one provider or all providers.");
    auto options = std::make_shared<AuthStatusOptions>();
    command->add_option("--provider", options->provider, "Upstream provider to check (optional).");
    command->add_flag("--verify", options->verify,
                      "Verify the selected provider credential against the upstream models endpoint.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] {
        runReporting(context, "auth status", options->json, [&] { runAuthStatus(*options, context); });
    });
}

}  // namespace corvane::cli
