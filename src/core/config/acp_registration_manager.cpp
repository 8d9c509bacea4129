/*
 * Finds, reports, writes and removes the property-list file that registers this agent in a
 * per-user ACP directory. Each operation rescans the directory, reading every ".plist" file in
 * filename order and ignoring files without the four expected typed keys. The first file whose
 * name or agent path matches this manager is the match. Registration requires a build from the
 * supported set and either overwrites the matching file or creates a new uniquely named one. Both
 * writing and removal report the status read back afterwards.
 */
#include "core/config/acp_registration_manager.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/config/agent_modes_capability_policy.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/property_list.hpp"

namespace corvane {
namespace {

// A registration is a handful of short strings.
constexpr std::size_t maxRegistrationBytes = 1u << 20;

// Every element must be a string; an empty array passes.
bool isStringArray(const boost::json::value& value) {
    const auto* array = value.if_array();
    return array && std::all_of(array->begin(), array->end(), [](const auto& item) { return item.is_string(); });
}

// Objects that plist::isData or plist::isDate recognise do not count as dictionaries here; an
// empty object passes.
bool isStringDictionary(const boost::json::value& value) {
    const auto* object = value.if_object();
    return object && !plist::isData(value) && !plist::isDate(value) &&
           std::all_of(object->begin(), object->end(), [](const auto& member) { return member.value().is_string(); });
}

// The four typed keys, or nothing: such a file is not a registration.
std::optional<ACPRegistrationManager::Registration> readRegistration(const std::filesystem::path& file) {
    std::optional<boost::json::value> root;
    // Any read failure means the file is not a registration; it is not an error for the caller.
    try {
        plist::ReadOptions options;
        options.maxBytes = maxRegistrationBytes;
        options.typedDataAndDates = true;
        root = plist::readFile(file, options);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!root || !root->is_object()) return std::nullopt;
    const auto& object = root->get_object();
    const auto* agent = object.if_contains("agent");
    const auto* arguments = object.if_contains("arguments");
    const auto* environment = object.if_contains("environment");
    const auto* name = object.if_contains("name");
    // All four keys must be present with the right types; arguments and environment are checked
    // but not kept.
    if (!agent || !agent->is_string() || !name || !name->is_string() || !arguments || !isStringArray(*arguments) ||
        !environment || !isStringDictionary(*environment))
        return std::nullopt;
    return ACPRegistrationManager::Registration{std::string(agent->get_string()), std::string(name->get_string())};
}

}  // namespace

// Any value not listed, including notRegistered, gives "not_registered".
std::string_view rawValue(ACPRegistrationManager::State state) {
    switch (state) {
    case ACPRegistrationManager::State::registered: return "registered";
    case ACPRegistrationManager::State::stalePath: return "stale_path";
    case ACPRegistrationManager::State::notRegistered: break;
    }
    return "not_registered";
}

// An absent or empty build gets the generic message; the build is stored as given, including an
// empty string.
ACPRegistrationManager::UnsupportedXcodeBuild::UnsupportedXcodeBuild(std::optional<std::string> build)
    : std::runtime_error(build && !build->empty()
                             ? "Xcode build " + *build + " is not enabled for automatic ACP registration."
                             : "No supported Xcode 27 build was detected for automatic ACP registration."),
      build(std::move(build)) {}

// Built on the first call and shared by all later calls.
const std::set<std::string>& ACPRegistrationManager::supportedXcodeBuilds() {
    static const std::set<std::string> builds = AgentModesCapabilityPolicy::provenAutomaticRegistrationBuilds();
    return builds;
}

std::filesystem::path ACPRegistrationManager::defaultACPDirectoryURL(const std::filesystem::path& home) {
    return home / "Library" / "Developer" / "Xcode" / "CodingAssistant" / "ACP";
}

std::string ACPRegistrationManager::defaultExecutablePath(const std::filesystem::path& home) {
    return (home / ".corvane" / "bin" / "corvane-agent").string();
}

ACPRegistrationManager::ACPRegistrationManager(std::filesystem::path acpDirectoryURL, std::string agentName,
                                               std::string executablePath, std::set<std::string> supportedBuilds)
    : acpDirectoryURL(std::move(acpDirectoryURL)),
      agentName(std::move(agentName)),
      executablePath(std::move(executablePath)),
      supportedBuilds(std::move(supportedBuilds)) {}

// A missing or unreadable directory gives an empty list and no match rather than an error. Sorting
// by filename makes the chosen file the same on every scan.
std::optional<ACPRegistrationManager::Match> ACPRegistrationManager::matchingRegistration() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(acpDirectoryURL, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".plist") files.push_back(entry->path());
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    std::optional<Match> match;
    // Every candidate is read, as Xcode's own scan would, even after the first match.
    for (const auto& file : files) {
        auto registration = readRegistration(file);
        if (!registration || match) continue;
        // A name match alone is enough, so a registration whose path points elsewhere is still
        // found and later reported as stale.
        if (registration->name == agentName || registration->agent == executablePath)
            match = Match{file, std::move(*registration)};
    }
    return match;
}

ACPRegistrationManager::Status ACPRegistrationManager::statusFor(const std::optional<Match>& match,
                                                                 const std::optional<std::string>& xcodeBuild) const {
    Status status;
    status.agentName = agentName;
    status.expectedExecutablePath = executablePath;
    status.xcodeBuild = xcodeBuild;
    // Supported only for a non-empty build listed in supportedBuilds.
    status.automaticRegistrationSupported = xcodeBuild && !xcodeBuild->empty() && supportedBuilds.count(*xcodeBuild);
    if (match) {
        // Registered only when the file's agent is exactly this executable path; a match found by
        // name alone is a stale path.
        status.state = match->registration.agent == executablePath ? State::registered : State::stalePath;
        status.registeredExecutablePath = match->registration.agent;
        status.plistPath = match->file.string();
    }
    return status;
}

ACPRegistrationManager::Status ACPRegistrationManager::status(const std::optional<std::string>& xcodeBuild) const {
    return statusFor(matchingRegistration(), xcodeBuild);
}

ACPRegistrationManager::RegistrationResult ACPRegistrationManager::registerAgent(
    const std::optional<std::string>& xcodeBuild) const {
    // An unsupported build throws before anything on disk is touched.
    if (!xcodeBuild || xcodeBuild->empty() || !supportedBuilds.count(*xcodeBuild)) throw UnsupportedXcodeBuild(xcodeBuild);
    // create_directories returns false with no error when the folder already exists, so only a
    // real failure throws.
    if (std::error_code error; !std::filesystem::create_directories(acpDirectoryURL, error) && error)
        throw std::runtime_error("The folder " + acpDirectoryURL.string() + " could not be created: " + error.message() + ".");
    const auto match = matchingRegistration();
    const boost::json::object record{{"agent", executablePath},
                                     {"arguments", boost::json::array()},
                                     {"environment", boost::json::object()},
                                     {"name", agentName}};
    // An existing match is overwritten in place and keeps its file name; otherwise a new file
    // named by a random upper-case UUID is created.
    const auto target = match ? match->file : acpDirectoryURL / (Uuid::random().upper() + ".plist");
    plist::writeFile(target, record, true);
    RegistrationResult result;
    // The status comes from a fresh scan, so it reflects the file just written.
    result.status = status(xcodeBuild);
    // created and updated are always opposites; adopted also marks taking over a file that pointed
    // at another executable.
    result.created = !match;
    result.updated = match.has_value();
    result.adopted = match && match->registration.agent != executablePath;
    return result;
}

ACPRegistrationManager::RemovalResult ACPRegistrationManager::remove(const std::optional<std::string>& xcodeBuild) const {
    const auto match = matchingRegistration();
    RemovalResult result;
    // With no match nothing is removed, and only the current status is reported.
    if (!match) {
        result.status = status(xcodeBuild);
        return result;
    }
    std::error_code error;
    if (!std::filesystem::remove(match->file, error) || error) {
        // remove returns false without an error when the file has vanished since the scan; that
        // case is reported as a missing file.
        if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
        throw std::runtime_error("The file " + match->file.string() + " could not be removed: " + error.message() + ".");
    }
    result.status = status(xcodeBuild);
    result.removed = true;
    result.removedPlistPath = match->file.string();
    return result;
}

}  // namespace corvane
