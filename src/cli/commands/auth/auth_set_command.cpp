/*
 * Stores an upstream API key for one provider. The provider's credential name is resolved first.
 * The key comes from --key, else from stdin with --stdin, else from a hidden terminal prompt. It
 * is trimmed and validated before the store built by SecretsProviderFactory writes it. CLI11 fills
 * a shared AuthSetOptions that the registered action reads after parsing. Success prints a JSON
 * envelope or one sentence naming the backend the store reports.
 */
#include "cli/commands/auth/auth_set_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "cli/commands/auth/auth_support.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/proxy_start_support.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/platform/terminal.hpp"
#include "core/secrets/api_key_validator.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {

namespace {

// Shared hint for both E042 failures, steering scripted use toward stdin rather than the --key
// flag.
constexpr const char* inputHint =
    "Use --stdin for non-interactive secrets, or --key only when shell history retention is acceptable.";

struct AuthSetOptions {
    std::string provider;
    std::optional<std::string> key;
    bool stdinFlag = false;
    bool json = false;
};

// The description of the prompt's one failure.
constexpr const char* promptFailedDescription = "Prompt input was unavailable.";

// Turns TerminalUnavailable into E042 with the fixed description, so the terminal's own error text
// never reaches the message.
std::string promptForKey(const std::string& provider) {
    try {
        return terminal::readHiddenLine("Enter API key for " + provider + ": ");
    } catch (const terminal::TerminalUnavailable&) {
        throw CLIFailure("E042", std::string("Failed to read API key from terminal prompt: ") + promptFailedDescription,
                         inputHint);
    }
}

// Precedence is --key, then --stdin, then a prompt only when file descriptor 0 is a terminal. With
// none of these it throws E042 instead of blocking, and --key wins even if --stdin is also set.
std::string keyInput(const AuthSetOptions& options, const std::string& provider, CommandContext& context) {
    if (options.key) return *options.key;
    // An empty stream is a blank key.
    if (options.stdinFlag) return CLIProxyRuntime::readKeyLine(context.in).value_or("");
    if (terminal::isTerminal(0)) return promptForKey(provider);
    throw CLIFailure("E042", "No API key input provided and stdin is not a TTY.", inputHint);
}

void run(const AuthSetOptions& options, CommandContext& context) {
    const UpstreamProvider provider = lookupAuthProvider(options.provider);
    const std::string id(provider.rawValue());
    const std::string credentialName = requireCredentialName(provider);

    // Trimming comes before the emptiness check, so a line of spaces or a bare newline from stdin
    // fails as E040 rather than reaching the validator.
    const std::string key = text::trimmed(keyInput(options, id, context));
    if (key.empty())
        throw CLIFailure("E040", "API key is empty or whitespace-only.",
                         "Pass a valid key with --stdin, or re-enter it interactively.");
    const auto check = APIKeyValidator::validate(key, provider);
    if (!check.succeeded) throw CLIFailure(check.code, check.message, check.hint);

    // The store is created only after the key passes validation, so rejected input never touches a
    // secrets backend.
    auto store = SecretsProviderFactory::make();
    try {
        store->set(credentialName, key);
    } catch (const std::exception& error) {
        // Store errors name files and statuses, never the value.
        throw CLIFailure("E043", "Failed to write API key for provider " + id + ": " + errorText(error),
                         "Verify secrets store permissions and retry.");
    }

    // Read after the write, so a fallback store reports the backend it actually used. A path is
    // present only for the file backend.
    const AuthBackendInfo backend = authBackendInfo(*store);
    if (options.json) {
        boost::json::object payload;
        payload["status"] = "stored";
        payload["provider"] = id;
        payload["backend"] = backend.backend;
        if (backend.path) payload["path"] = *backend.path;
        printEnvelope(AgentEnvelope::forCommand("auth set", std::move(payload)), context);
        return;
    }
    if (backend.path)
        context.out << "Stored API key for " + id + " in file backend at " + *backend.path + ".\n";
    else
        context.out << "Stored API key for " + id + " in " + backend.backend + " backend.\n";
}

}  // namespace

// The options live in a shared_ptr captured by the action, so they outlive this function. The
// context is captured by reference and must outlive the parsed app.
void registerAuthSetCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("set", "Store an upstream API key.");
    auto options = std::make_shared<AuthSetOptions>();
    command->add_option("--provider", options->provider, providerOptionHelp())->required();
    command->add_option("--key", options->key,
                        "API key value (non-interactive). Prefer --stdin because --key can be retained in shell "
                        "history.");
    command->add_flag("--stdin", options->stdinFlag,
                      "Read a single API key line from stdin. Recommended for secrets in scripts.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] {
        runReporting(context, "auth set", options->json, [&] { run(*options, context); });
    });
}

}  // namespace corvane::cli
