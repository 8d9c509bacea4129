/*
 * Checks for a newer CLI release and installs it. runUpdate fetches the manifest from the
 * configured endpoint, resolves the target version, compares it with the running version, and
 * returns early for the up-to-date, ahead and check-only outcomes. Otherwise it validates the
 * install path, looks up the release, downloads the artifact, verifies its hash and signature,
 * installs it through a staged copy whose version is checked, and prunes legacy binaries. Each
 * failure becomes a CLIFailure with its own code, E020 to E028. The resulting UpdatePayload is
 * printed either as a JSON envelope or as one line of text.
 */
#include "cli/commands/update_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>

#include <unistd.h>

#include "cli/support/cli_update_manifest.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/update_install.hpp"
#include "cli/support/update_settings.hpp"
#include "cli/version.hpp"
#include "core/format/error_text.hpp"
#include "core/platform/http_get.hpp"
#include "core/security/update_artifact_verifier.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view commandName = "update";

// Caps on what the endpoint may send.
constexpr std::size_t maxManifestBytes = 1024 * 1024;
// Size caps are 1 MiB for the manifest and 256 MiB for the artifact; http::get receives them as
// maxBodyBytes.
constexpr std::size_t maxArtifactBytes = 256 * 1024 * 1024;
constexpr std::chrono::seconds manifestIdleLimit{15};
constexpr std::chrono::seconds artifactIdleLimit{30};
// The same total limit bounds both transfers; only the idle limits differ between the manifest and
// the artifact.
constexpr std::chrono::seconds transferTotalLimit{30};

constexpr const char* networkHint = "Check your network connection and retry.";
constexpr const char* installPathHint = "Pass --install-path explicitly (for example /usr/local/bin/corvane).";
constexpr const char* integrityHint = "Do not install this artifact. Retry later or report the manifest mismatch.";

// Filled by CLI11 through a shared_ptr owned by the action, so the bound members outlive parsing.
struct UpdateOptions {
    bool check = false;
    std::optional<std::string> version;
    std::optional<std::string> installPath;
    bool noPrune = false;
    bool json = false;
};

// Only the fields of one status are set; toJSON omits every unset field.
struct UpdatePayload {
    std::string status;
    std::optional<std::string> version, installed, latest, from, to, path;
    std::optional<std::vector<std::string>> removedLegacyBinaries;

    boost::json::value toJSON() const {
        boost::json::object data;
        data["status"] = status;
        // A table of key and member pointer pairs lets one loop skip empty optionals.
        const std::pair<const char*, const std::optional<std::string>*> texts[] = {
            {"version", &version}, {"installed", &installed}, {"latest", &latest},
            {"from", &from},       {"to", &to},               {"path", &path}};
        for (const auto& [key, value] : texts) {
            if (*value) data[key] = **value;
        }
        // The list is emitted only when set, which is the "updated" status; an empty list then
        // appears as an empty array.
        if (removedLegacyBinaries) {
            boost::json::array names;
            for (const auto& name : *removedLegacyBinaries) names.emplace_back(name);
            data["removed_legacy_binaries"] = std::move(names);
        }
        return data;
    }
};

// Any status other than the three checked here is treated as "updated", whose payload from
// runUpdate sets to, path and removedLegacyBinaries.
std::string outcomeText(const UpdatePayload& payload, const std::string& current) {
    if (payload.status == "up-to-date") return "Corvane CLI is already up-to-date (v" + current + ").";
    if (payload.status == "ahead") {
        return "Installed version (v" + current + ") is newer than manifest latest (v" + *payload.latest + ").";
    }
    if (payload.status == "update-available") return "Update available: v" + current + " -> v" + *payload.latest + ".";
    // Example: "Updated Corvane CLI v1.2.0 -> v1.3.0 at /usr/local/bin/corvane".
    std::string text = "Updated Corvane CLI v" + current + " -> v" + *payload.to + " at " + *payload.path;
    if (!payload.removedLegacyBinaries->empty()) {
        text += "\nRemoved legacy binaries: ";
        for (std::size_t i = 0; i < payload.removedLegacyBinaries->size(); ++i) {
            text += (i ? ", " : "") + (*payload.removedLegacyBinaries)[i];
        }
    }
    return text;
}

// The body of a 2xx answer; a transport failure or another status throws with its description.
std::string fetch(const std::string& url, std::chrono::seconds idleLimit, std::size_t maxBytes) {
    // Redirects are not followed, so a 3xx answer ends in the status error below.
    const auto response = http::get({.url = url,
                                     .followRedirects = false,
                                     .idleTimeout = idleLimit,
                                     .totalTimeout = transferTotalLimit,
                                     .maxBodyBytes = maxBytes});
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw std::runtime_error("HTTP status " + std::to_string(response.statusCode));
    }
    return response.body;
}

// A missing origin is thrown inside the try, so it becomes an E020 failure just like a network or
// decode failure.
CLIUpdateManifest fetchManifest(const std::optional<std::string>& origin) {
    try {
        if (!origin) throw std::runtime_error(UpdateSettings::noEndpointDescription);
        return CLIUpdateManifest::decode(
            fetch(UpdateSettings::manifestURL(*origin), manifestIdleLimit, maxManifestBytes));
    } catch (const std::exception& error) {
        throw CLIFailure("E020", std::string("Failed to fetch version manifest: ") + errorText(error), networkHint);
    }
}

// An empty 2xx body is also reported as an E023 download failure.
std::string downloadArtifact(const std::string& origin, const std::string& target) {
    try {
        auto bytes = fetch(UpdateSettings::artifactURL(origin, target), artifactIdleLimit, maxArtifactBytes);
        if (bytes.empty()) throw CLIUpdateSupportError::emptyDownload();
        return bytes;
    } catch (const std::exception& error) {
        throw CLIFailure("E023", "Failed to download v" + target + ": " + errorText(error),
                         "Retry later or verify downloads are reachable.");
    }
}

// The checks run in order: resolve, reject a Homebrew layout, create the directory, require write
// access, and require a regular file or nothing at the path.
std::filesystem::path checkedInstallPath(const UpdateOptions& options, const std::optional<std::string>& argumentZero) {
    std::filesystem::path installPath;
    try {
        installPath = UpdateInstall::resolveInstallPath(options.installPath, argumentZero);
    } catch (const UpdateInstall::CannotResolveInstallPath& error) {
        throw CLIFailure("E022", std::string("Unable to resolve install path: ") + error.what(), installPathHint);
    }
    const std::string text = installPath.string();
    // This is a substring test on the path text; any path containing /Cellar/ or /Homebrew/ is
    // refused.
    if (text.find("/Cellar/") != std::string::npos || text.find("/Homebrew/") != std::string::npos) {
        throw CLIFailure("E027", "This install appears to be managed by Homebrew (" + text + ").",
                         "Use 'brew upgrade corvane' instead.");
    }

    const auto directory = installPath.parent_path();
    std::error_code error;
    // symlink_status does not follow links, so a symlink at the directory path counts as existing
    // and is not replaced by create_directories.
    if (!std::filesystem::exists(std::filesystem::symlink_status(directory, error))) {
        std::filesystem::create_directories(directory, error);
        if (error) {
            throw CLIFailure("E022", "Cannot create install directory " + directory.string() + ": " + error.message(),
                             "Choose a writable directory with --install-path.");
        }
    }
    // access checks write permission with the real user ID of the process.
    if (::access(directory.c_str(), W_OK) != 0) {
        throw CLIFailure("E022", "Install directory is not writable: " + directory.string(),
                         "Run with sudo or choose a writable --install-path.");
    }
    // Whatever else sits at the path (a folder, a device) must not be moved away or lost.
    const auto existing = std::filesystem::symlink_status(installPath, error);
    // A missing path is accepted. A symlink is rejected here, because symlink_status reports the
    // link itself rather than a regular file.
    if (std::filesystem::exists(existing) && !std::filesystem::is_regular_file(existing)) {
        throw CLIFailure("E022", "Install path is not a regular file: " + text, installPathHint);
    }
    return installPath;
}

UpdatePayload runUpdate(const UpdateOptions& options, const std::optional<std::string>& argumentZero) {
    const std::string current(cli::version);
    const auto origin = UpdateSettings::endpointOrigin();
    const auto manifest = fetchManifest(origin);

    // Without --version the target is the manifest's latest version.
    const std::string target = options.version.value_or(manifest.latest);
    const auto targetComponents = parseVersion(target);
    if (!targetComponents) {
        throw CLIFailure("E021", "Invalid target version '" + target + "'.", "Use semantic version format like 1.2.0.");
    }
    const auto currentComponents = parseVersion(current);
    if (!currentComponents) {
        throw CLIFailure("E021", "Current CLI version '" + current + "' is invalid.", "Reinstall Corvane CLI.");
    }
    // Argument order matters: "ascending" here means the target is lower than the current version.
    // Example: target 1.2.0 against current 1.3.0 gives "ahead", unless --version was given, in
    // which case the install proceeds.
    const auto order = compareVersionComponents(*targetComponents, *currentComponents);
    if (order == VersionOrder::same) return {.status = "up-to-date", .version = current};
    if (order == VersionOrder::ascending && !options.version) {
        return {.status = "ahead", .installed = current, .latest = manifest.latest};
    }
    // --check returns before any install-path checks or download.
    if (options.check) return {.status = "update-available", .installed = current, .latest = target};

    // The path is validated before the release lookup and download, so an unusable path fails
    // without any transfer.
    const auto installPath = checkedInstallPath(options, argumentZero);
    const CLIUpdateRelease* release = nullptr;
    try {
        // The pointer refers into manifest, which lives until the function returns.
        release = &manifest.release(target);
    } catch (const CLIUpdateSupportError& error) {
        throw CLIFailure("E028", std::string("Update metadata is not trusted: ") + error.what(),
                         "Wait for a signed release manifest or install from an independently verified artifact.");
    }

    // origin is engaged here, because fetchManifest throws when it is empty.
    const std::string bytes = downloadArtifact(*origin, target);
    // InstallError is caught first and gives E024; every other exception, including a verification
    // failure, gives E028.
    try {
        if (bytes.empty()) throw CLIUpdateSupportError::emptyDownload();
        // The hash and the signature are checked against the built-in public key before any byte
        // is written to the install path.
        UpdateArtifactVerifier::verify(bytes, release->sha256CLI, release->edSignatureCLI,
                                       UpdateArtifactVerifier::corvanePublicKeyBase64);
        // The callback checks the staged binary's version before installation completes, passing
        // target, current and whether --version was explicit.
        UpdateInstall::installBytes(bytes, installPath, [&](const std::filesystem::path& staged) {
            UpdateInstall::verifyStagedVersion(staged, target, current, options.version.has_value());
        });
    } catch (const UpdateInstall::InstallError& error) {
        throw CLIFailure("E024", "Failed to install update to " + installPath.string() + ": " + error.what(),
                         "Retry with sudo or choose a writable --install-path.");
    } catch (const std::exception& error) {
        throw CLIFailure("E028", std::string("Downloaded update failed integrity verification: ") + errorText(error),
                         integrityHint);
    }

    // --no-prune yields an empty list, which still appears as an empty array in the JSON output.
    auto removed = options.noPrune ? std::vector<std::string>()
                                   : UpdateInstall::pruneLegacyBinaries(installPath.parent_path(),
                                                                        installPath.filename().string());
    return {.status = "updated",
            .from = current,
            .to = target,
            .path = installPath.string(),
            .removedLegacyBinaries = std::move(removed)};
}

}  // namespace

void registerUpdateCommand(CLI::App& parent, CommandContext& context) {
    CLI::App* command = parent.add_subcommand("update", "Check for and install Corvane CLI updates.");
    auto options = std::make_shared<UpdateOptions>();
    command->add_flag("--check", options->check, "Check for updates without installing.");
    command->add_option("--version", options->version, "Install a specific version instead of latest (e.g. 1.2.0).");
    command->add_option("--install-path", options->installPath,
                        "Override install path (default: currently running corvane path).");
    command->add_flag("--no-prune", options->noPrune,
                      "Skip cleanup of legacy versioned binaries in the install directory.");
    command->add_flag("--json", options->json, "Emit JSON output.");
    // The action captures context by reference, so the context must outlive the parsed App.
    context.setAction(command, [&context, options] {
        runReporting(context, commandName, options->json, [&] {
            const auto payload = runUpdate(*options, context.argumentZero);
            if (options->json) {
                printEnvelope(AgentEnvelope::forCommand(std::string(commandName), payload.toJSON()), context);
            } else {
                context.out << outcomeText(payload, std::string(cli::version)) + "\n" << std::flush;
            }
        });
    });
}

}  // namespace corvane::cli
