#pragma once
// Xcode's Claude-agent routing: the agent settings file and the API-key override default.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::cli::XcodeConfigManager {

inline constexpr const char* defaultsDomain = "com.apple.dt.Xcode";
inline constexpr const char* overrideKey = "IDEChatClaudeAgentAPIKeyOverride";
// A settings file larger than this is not one we wrote; it reads as unreadable.
inline constexpr std::size_t maxSettingsBytes = 1024 * 1024;

struct Status {
    bool settingsFilePresent = false;
    bool defaultsOverridePresent = false;
    std::optional<std::string> configuredBaseURL;
    bool installed() const { return settingsFilePresent || defaultsOverridePresent; }
};

struct RemovalResult {
    bool settingsRemoved = false;
    bool defaultsOverrideRemoved = false;
    Status status;
};

// A change of the defaults domain that failed; `command` is the arguments the defaults tool
// would have been given, joined with single spaces.
class ManagerError : public std::runtime_error {
public:
    ManagerError(std::string command, std::string output);
    std::string command;
    std::string output;
};

std::filesystem::path settingsDirectory();
std::filesystem::path settingsFileURL();

// The six-line settings text for the port and credential.
std::string settingsText(std::uint16_t port, const std::string& credential);

Status status();
Status install(std::uint16_t port, const std::string& localProxyCredential);
RemovalResult remove();
void synchronizeLocalProxyCredentialIfInstalled(const std::string& credential);

}  // namespace corvane::cli::XcodeConfigManager
