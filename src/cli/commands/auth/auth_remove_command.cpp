/*
 * Implements `auth remove`. It resolves the provider, asks for confirmation unless --yes or --json
 * is given, deletes the stored key from the store the factory makes, and reports which backend
 * held it. A failed deletion becomes E045. A prompt needed without a terminal on standard input
 * becomes E042.
 */
#include "cli/commands/auth/auth_remove_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include "cli/commands/auth/auth_support.hpp"
#include "cli/support/command_failure.hpp"
#include "core/format/error_text.hpp"
#include "core/format/text.hpp"
#include "core/platform/terminal.hpp"
#include "core/secrets/secrets_provider_factory.hpp"

namespace corvane::cli {

namespace {

// An answer longer than this is no "yes".
constexpr std::size_t maxAnswerBytes = 1024;

struct AuthRemoveOptions {
    std::string provider;
    bool yes = false;
    bool json = false;
};

// Reads to a newline or end of input. Only the first maxAnswerBytes characters are kept, but the
// whole line is consumed, so an over-long answer is cut short rather than left in the stream.
std::string readAnswer(std::istream& in) {
    std::string line;
    char c;
    while (in.get(c) && c != '\n') {
        if (line.size() < maxAnswerBytes) line.push_back(c);
    }
    return line;
}

// True when the user confirmed.
bool confirm(const std::string& id, CommandContext& context) {
    // The check is on descriptor 0, standard input, the terminal the answer is expected from.
    if (!terminal::isTerminal(0))
        throw CLIFailure("E042", "Confirmation prompt requires a TTY.", "Re-run with --yes for non-interactive usage.");
    context.out << "Remove stored API key for " + id + "? [y/N]: ";
    context.out.flush();
    context.err.flush();
    // Flushing both context streams and every C stdio stream shows the prompt before the read
    // blocks.
    std::fflush(nullptr);
    // The answer is trimmed and lowercased, so " Yes " counts. Anything else, including empty
    // input at end of file, means no.
    const std::string answer = text::lowercasedAscii(text::trimmed(readAnswer(context.in)));
    return answer == "y" || answer == "yes";
}

void run(const AuthRemoveOptions& options, CommandContext& context) {
    const UpstreamProvider provider = lookupAuthProvider(options.provider);
    const std::string id(provider.rawValue());
    const std::string credentialName = requireCredentialName(provider);

    // --json skips the prompt as well, so JSON callers never block on input.
    if (!options.yes && !options.json && !confirm(id, context)) {
        context.out << "Cancelled key removal for " + id + ".\n";
        return;
    }

    auto store = SecretsProviderFactory::make();
    try {
        store->remove(credentialName);
    } catch (const std::exception& error) {
        throw CLIFailure("E045", "Failed to delete API key for provider " + id + ": " + errorText(error),
                         "Verify secrets store permissions and retry.");
    }

    // Backend details are read after the deletion. A path is present only for a store that reports
    // one, and it picks the file-backend wording below.
    const AuthBackendInfo backend = authBackendInfo(*store);
    if (options.json) {
        boost::json::object payload;
        payload["status"] = "removed";
        payload["provider"] = id;
        payload["backend"] = backend.backend;
        if (backend.path) payload["path"] = *backend.path;
        printEnvelope(AgentEnvelope::forCommand("auth remove", std::move(payload)), context);
        return;
    }
    if (backend.path)
        context.out << "Removed API key for " + id + " from file backend at " + *backend.path + ".\n";
    else
        context.out << "Removed API key for " + id + " from " + backend.backend + " backend.\n";
}

}  // namespace

void registerAuthRemoveCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("remove", "Delete a stored upstream API key.");
    auto options = std::make_shared<AuthRemoveOptions>();
    command->add_option("--provider", options->provider, providerOptionHelp())->required();
    command->add_flag("--yes", options->yes, "Skip confirmation prompt.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    context.setAction(command, [&context, options] {
        runReporting(context, "auth remove", options->json, [&] { run(*options, context); });
    });
}

}  // namespace corvane::cli
