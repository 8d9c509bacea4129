/*
 * Installs, inspects and removes Xcode's Claude-agent routing, which has two parts: a settings
 * file under the user's Xcode CodingAssistant directory and a key in Xcode's user defaults domain.
 * The settings file points the agent at the local proxy and carries a credential. install writes
 * the file and then the default, and remove deletes whichever of the two is present. Both end by
 * calling status, which reads disk and defaults again so the caller sees what actually landed. A
 * defaults failure surfaces as ManagerError, and a directory or unlink failure as
 * std::runtime_error.
 */
#include "cli/commands/config/xcode_config_manager.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include "core/format/error_text.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/property_list.hpp"
#include "core/secrets/local_proxy_credential.hpp"

namespace corvane::cli::XcodeConfigManager {
namespace {

// symlink_status makes a dangling link count as present, so remove can still unlink it; a status
// error yields a none status, which reads as absent.
bool pathExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

bool hasDefaultsOverride() { return UserDefaults(defaultsDomain).value(overrideKey).has_value(); }

// Each failing step returns nullopt rather than throwing: a missing or oversized file, a
// non-object document or no env object. status therefore reports an unreadable file as having no
// base URL.
std::optional<std::string> readConfiguredBaseURL() {
    const auto bytes = files::readRegularFile(settingsFileURL(), maxSettingsBytes);
    if (!bytes) return std::nullopt;
    const auto document = json::tryParseObject(*bytes);
    if (!document) return std::nullopt;
    const auto* env = json::objectMember(*document, "env");
    if (!env) return std::nullopt;
    return json::stringMember(*env, "ANTHROPIC_BASE_URL");
}

// Any exception from the defaults write is rethrown as ManagerError carrying the domain and key.
void writeDefaultsOverride() {
    try {
        UserDefaults(defaultsDomain).set(overrideKey, boost::json::string(" "));
    } catch (const std::exception& error) {
        throw ManagerError(std::string("write ") + defaultsDomain + " " + overrideKey + "  ", errorText(error));
    }
}

void deleteDefaultsOverride() {
    try {
        UserDefaults(defaultsDomain).remove(overrideKey);
    } catch (const std::exception& error) {
        throw ManagerError(std::string("delete ") + defaultsDomain + " " + overrideKey, errorText(error));
    }
}

// JSON-encodes the text including its surrounding quotes, so a credential containing quotes or
// backslashes cannot break the settings document.
std::string quoted(const std::string& text) { return json::write(boost::json::string(text)); }

}  // namespace

// With empty output the message is only the command, e.g. "defaults command failed: delete
// com.apple.dt.Xcode IDEChatClaudeAgentAPIKeyOverride"; otherwise the output follows the
// parenthesised command.
ManagerError::ManagerError(std::string command, std::string output)
    : std::runtime_error(output.empty() ? "defaults command failed: " + command
                                        : "defaults command failed (" + command + "): " + output),
      command(std::move(command)),
      output(std::move(output)) {}

std::filesystem::path settingsDirectory() {
    return paths::homeDirectory() / "Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig";
}

std::filesystem::path settingsFileURL() { return settingsDirectory() / "settings.json"; }

std::string settingsText(std::uint16_t port, const std::string& credential) {
    return "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": " + quoted(credential) +
           ",\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:" + std::to_string(port) + "\"\n  }\n}";
}

Status status() {
    Status result;
    result.settingsFilePresent = pathExists(settingsFileURL());
    result.defaultsOverridePresent = hasDefaultsOverride();
    result.configuredBaseURL = readConfiguredBaseURL();
    return result;
}

// The directory must exist before the atomic write. The default is written only after the file is
// in place, so a failed file write leaves the defaults untouched.
Status install(std::uint16_t port, const std::string& localProxyCredential) {
    std::error_code error;
    std::filesystem::create_directories(settingsDirectory(), error);
    if (error) {
        throw std::runtime_error("Could not create " + settingsDirectory().string() + ": " + error.message());
    }
    // Created 0600 from the start: the token is never readable by others, not even briefly.
    files::writeAtomically(settingsFileURL(), settingsText(port, localProxyCredential), 0600);
    writeDefaultsOverride();
    // Returns a freshly read status instead of assuming success.
    return status();
}

RemovalResult remove() {
    RemovalResult result;
    const auto path = settingsFileURL();
    if (pathExists(path)) {
        // ENOENT is tolerated in case the file vanished between the existence check and unlink;
        // any other errno throws before the default is touched.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error("Could not remove " + path.string() + ": " + std::strerror(errno));
        }
        result.settingsRemoved = true;
    }
    // The default is deleted only if present, so a second remove reports both flags false.
    if (hasDefaultsOverride()) {
        deleteDefaultsOverride();
        result.defaultsOverrideRemoved = true;
    }
    result.status = status();
    return result;
}

// Does nothing when no settings file exists, so a credential change never creates the file.
void synchronizeLocalProxyCredentialIfInstalled(const std::string& credential) {
    const auto path = settingsFileURL();
    if (!pathExists(path)) return;
    const auto bytes = files::readRegularFileOrThrow(path, maxSettingsBytes);
    const auto updated = LocalProxyCredential::updatingManagedXcodeSettings(bytes, credential);
    // A nullopt from updatingManagedXcodeSettings means there is nothing to write and the file is
    // left as it is; otherwise it is rewritten atomically with mode 0600.
    if (!updated) return;
    files::writeAtomically(path, *updated, 0600);
}

}  // namespace corvane::cli::XcodeConfigManager
