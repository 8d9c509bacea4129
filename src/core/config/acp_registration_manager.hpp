#pragma once
// The one agent registration of ours in Xcode's agent folder: found by its name or by the
// executable it starts, read, written (XML, atomically, 0600) and deleted.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

class ACPRegistrationManager {
public:
    enum class State { registered, stalePath, notRegistered };

    struct Status {
        State state = State::notRegistered;
        std::string agentName;
        std::string expectedExecutablePath;
        std::optional<std::string> registeredExecutablePath;
        std::optional<std::string> plistPath;
        std::optional<std::string> xcodeBuild;
        bool automaticRegistrationSupported = false;

        bool isRegistered() const { return state == State::registered; }
        bool operator==(const Status&) const = default;
    };

    struct RegistrationResult {
        Status status;
        bool created = false;
        bool updated = false;
        bool adopted = false;
    };

    struct RemovalResult {
        Status status;
        bool removed = false;
        std::optional<std::string> removedPlistPath;
    };

    // The build is not enabled for automatic registration; nothing was touched.
    class UnsupportedXcodeBuild : public std::runtime_error {
    public:
        explicit UnsupportedXcodeBuild(std::optional<std::string> build);
        std::optional<std::string> build;
    };

    static constexpr std::string_view defaultAgentName = "Corvane";
    static const std::set<std::string>& supportedXcodeBuilds();
    static std::filesystem::path defaultACPDirectoryURL(const std::filesystem::path& home);
    static std::string defaultExecutablePath(const std::filesystem::path& home);

    ACPRegistrationManager(std::filesystem::path acpDirectoryURL, std::string agentName, std::string executablePath,
                           std::set<std::string> supportedBuilds);

    Status status(const std::optional<std::string>& xcodeBuild) const;
    // Throws UnsupportedXcodeBuild, or std::exception from the file system.
    RegistrationResult registerAgent(const std::optional<std::string>& xcodeBuild) const;
    // Throws std::exception from the deletion.
    RemovalResult remove(const std::optional<std::string>& xcodeBuild) const;

    const std::filesystem::path acpDirectoryURL;
    const std::string agentName;
    const std::string executablePath;
    const std::set<std::string> supportedBuilds;

    struct Registration {
        std::string agent;
        std::string name;
    };
    struct Match {
        std::filesystem::path file;
        Registration registration;
    };
    std::optional<Match> matchingRegistration() const;

private:
    Status statusFor(const std::optional<Match>& match, const std::optional<std::string>& xcodeBuild) const;
};

std::string_view rawValue(ACPRegistrationManager::State state);

}  // namespace corvane
