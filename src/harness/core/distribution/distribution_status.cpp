/*
 * Derives the distribution status that callers see, and holds the checks it rests on.
 * `versionDirectory` confines a version name to the managed versions directory. `verifyInstalled`
 * compares an installed directory entry by entry against its manifest. `isVerified` joins the two
 * for a version name. `status` reads the recorded state and the current payload, then judges
 * presence, shim ownership and integrity. It keeps one finding in a fixed order of precedence and
 * checks whether PATH reaches the shim directory. Read failures inside `status` are caught and
 * become findings or absent fields instead of exceptions.
 */
#include "harness/core/distribution/distribution_manager.hpp"
#include "harness/core/distribution/internal.hpp"
#include "harness/core/distribution/semantic_version.hpp"

#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/graphemes.hpp"
#include "harness/core/proxy_client/local_credential.hpp"
#include "harness/core/unicode.hpp"


namespace wayloft {
namespace {

using Status = WayloftDistributionStatus;

// Upper bound on graphemes in a version name, checked before semantic-version parsing.
constexpr std::size_t kMaximumVersionLength = 128;

// Splits on every separator. With keepEmpty false, empty pieces are dropped: "a::b" gives
// {"a","b"}, while with keepEmpty true it gives {"a","","b"}. An empty input gives {} or {""}
// respectively.
std::vector<std::string> split(const std::string& path, char separator, bool keepEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t found = path.find(separator, start);
        std::string piece = path.substr(start, found == std::string::npos ? std::string::npos : found - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(std::move(piece));
        if (found == std::string::npos) return pieces;
        start = found + 1;
    }
}

// Builds a shell line that prepends the shim directory. Each single quote is closed, escaped and
// reopened: /tmp/a'b becomes export PATH='/tmp/a'\''b':"$PATH".
std::string remediation(const std::filesystem::path& shimDirectory) {
    std::string quoted;
    for (char c : shimDirectory.string()) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return "export PATH='" + quoted + "':\"$PATH\"";
}

// A PATH piece names the shim directory only in directory form: with a trailing "/" or
// naming a directory that exists.
bool pathReachesShim(const Environment& environment, const std::filesystem::path& shimDirectory) {
    // With no PATH variable, the shim cannot be reached.
    auto found = environment.find("PATH");
    if (found == environment.end()) return false;
    // Empty PATH pieces are skipped, so "::" never matches.
    for (const auto& piece : split(found->second, ':', false)) {
        std::error_code error;
        // The error_code overload makes a missing or unreadable piece count as not a directory
        // instead of throwing.
        const bool directoryForm = piece.ends_with("/") || std::filesystem::is_directory(piece, error);
        if (directoryForm && standardizedPath(piece) == shimDirectory) return true;
    }
    return false;
}

}  // namespace

// A null file manager is replaced by the shared standard one.
WayloftDistributionManager::WayloftDistributionManager(WayloftPaths paths, std::shared_ptr<WayloftFileManager> fm)
    : paths_(std::move(paths)), fm_(fm ? std::move(fm) : WayloftFileManager::standard()) {}

// Throws unless the name parses as a semantic version within the grapheme limit. Even then, the
// standardized result must be a direct child of the standardized versions root. For example,
// "1.2.3" under /v gives /v/1.2.3, and anything standardizing elsewhere is refused.
std::filesystem::path WayloftDistributionManager::versionDirectory(std::string_view version) const {
    if (graphemes::count(version, kMaximumVersionLength) > kMaximumVersionLength || !WayloftSemanticVersion::parse(version))
        throw WayloftError::commandFailed("Invalid Wayloft payload version: " + std::string(version));
    const auto versionsRoot = standardizedPath(paths_.versions());
    const auto candidate = standardizedPath(versionsRoot / std::string(version));
    if (candidate.parent_path() != versionsRoot || !candidate.string().starts_with(versionsRoot.string() + "/"))
        throw WayloftError::commandFailed("Wayloft payload version escapes the managed versions directory");
    return candidate;
}

// Also true for a dangling symbolic link, because reading the link text still succeeds.
bool WayloftDistributionManager::exists(const std::filesystem::path& path) const {
    return fm_->fileExists(path) || fm_->destinationOfSymbolicLink(path).has_value();
}

// The shim counts as managed only if it is a symbolic link. A relative target is taken from the
// shim's directory, so "../lib/x" on /u/bin/shim means /u/lib/x. It matches either when that
// target standardizes to the stable executable, or when the fully resolved shim lies inside the
// resolved versions directory.
bool WayloftDistributionManager::isManagedShim() const {
    const auto shim = paths_.userExecutable();
    auto destination = fm_->destinationOfSymbolicLink(shim);
    if (!destination) return false;
    std::filesystem::path target = *destination;
    if (target.is_relative()) target = shim.parent_path() / target;
    if (standardizedPath(target) == standardizedPath(paths_.stableExecutable())) return true;
    const auto resolvedShim = distribution::resolvingSymlinks(shim).string();
    const auto resolvedVersions = distribution::resolvingSymlinks(paths_.versions()).string();
    return resolvedShim.starts_with(resolvedVersions + "/");
}

void WayloftDistributionManager::verifyInstalled(const std::filesystem::path& directory,
                                                 const WayloftPayloadManifest& manifest) const {
    const auto mismatch = [] {
        return WayloftError::commandFailed("Installed payload manifest mismatch or invalid directory");
    };
    // Before any file is read, the directory must really be a directory, the schema must be 1 and
    // the payload and Wayloft versions must agree. The manifest on disk must also equal the one
    // given.
    if (fm_->itemType(directory) != WayloftFileManager::ItemType::directory || manifest.schemaVersion != 1 ||
        manifest.payloadVersion != manifest.wayloftVersion)
        throw mismatch();
    if (readPayloadManifest(*fm_, directory) != manifest) throw mismatch();
    validateRelativePaths(manifest.files);

    // Each path component is examined without following links, so a link anywhere on the way (such
    // as bin itself) is refused. A missing component makes `itemType` throw.
    for (const auto& entry : manifest.files) {
        std::filesystem::path reached = directory;
        auto type = WayloftFileManager::ItemType::directory;
        for (const auto& component : split(entry.path, '/', false)) {
            reached /= component;
            type = fm_->itemType(reached);
            if (type == WayloftFileManager::ItemType::symbolicLink)
                throw WayloftError::commandFailed("Installed payload contains symlink: " + entry.path);
        }
        if (type != WayloftFileManager::ItemType::regular)
            throw WayloftError::commandFailed("Installed payload file is not regular: " + entry.path);
        // The recorded digest is lowercased before comparing, so upper-case hex in the manifest
        // still matches.
        if (sha256(reached) != unicode::asciiLowercased(entry.sha256))
            throw WayloftError::commandFailed("Installed payload checksum mismatch: " + entry.path);
        if (entry.executable && !fm_->isExecutableFile(reached))
            throw WayloftError::commandFailed("Installed payload is not executable: " + entry.path);
    }

    // bin/wlft must be both listed as executable and executable on disk.
    bool listed = false;
    for (const auto& entry : manifest.files)
        if (entry.path == "bin/wlft" && entry.executable) listed = true;
    if (!listed || !fm_->isExecutableFile(directory / "bin/wlft"))
        throw WayloftError::commandFailed("Payload does not contain executable bin/wlft");
}

// The read is capped at `files::kStateFileBytes`.
std::optional<WayloftDistributionState> WayloftDistributionManager::recordedState() const {
    try {
        return decodeDistributionState(fm_->contents(paths_.distributionState(), files::kStateFileBytes));
    } catch (const std::exception&) {
        return std::nullopt;  // missing, unreadable or undecodable: no recorded state
    }
}

// Gives nothing for an invalid version name or a missing or undecodable manifest.
std::optional<WayloftPayloadManifest> WayloftDistributionManager::installedManifest(std::string_view version) const {
    try {
        return readPayloadManifest(*fm_, versionDirectory(version));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The manifest must name the same version as its directory, so a payload placed under another
// version's name fails.
bool WayloftDistributionManager::isVerified(std::string_view version) const {
    try {
        const auto directory = versionDirectory(version);
        const auto manifest = readPayloadManifest(*fm_, directory);
        if (manifest.payloadVersion != version) return false;
        verifyInstalled(directory, manifest);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads only the manifest; checksums are not verified here.
bool WayloftDistributionManager::isLegacyBridgeBuild(std::string_view version) const {
    auto manifest = installedManifest(version);
    return manifest && manifest->isLegacyUpdateBridge();
}

WayloftDistributionStatus WayloftDistributionManager::status(const Environment& environment) const {
    Status status;
    const auto state = recordedState();

    std::optional<std::filesystem::path> currentDirectory;
    std::optional<WayloftPayloadManifest> currentManifest;
    // The current directory and manifest stay empty if the version name or the manifest read
    // fails. That steers the result to the "incomplete" finding below.
    if (state) {
        try {
            currentDirectory = versionDirectory(state->currentVersion);
            currentManifest = readPayloadManifest(*fm_, *currentDirectory);
        } catch (const std::exception&) {
        }
    }

    // Any entry in the versions directory that parses as a version counts. A missing directory
    // counts as none.
    bool somePayload = false;
    try {
        for (const auto& name : fm_->contentsOfDirectory(paths_.versions()))
            if (WayloftSemanticVersion::parse(name)) somePayload = true;
    } catch (const std::exception&) {
    }
    // With a recorded current directory, presence follows that directory alone. Otherwise any
    // versioned entry is enough.
    status.payloadPresent = currentDirectory ? exists(*currentDirectory) : somePayload;

    const auto shim = paths_.userExecutable();
    // A shim that exists but is not managed makes ownership external, even when a state is
    // recorded.
    const bool foreign = exists(shim) && !isManagedShim();
    status.ownership = foreign ? Status::Ownership::external
                               : (state ? Status::Ownership::managed : Status::Ownership::missing);

    std::optional<std::string> finding;
    bool foreignFinding = false;
    // Only the first finding is kept. The order is metadata mismatch, then verification failure,
    // then activation and shim linkage. Without a full state, directory and manifest, leftovers
    // give "incomplete" and a lone foreign shim gives the external note.
    if (state && currentDirectory && currentManifest) {
        if (state->schemaVersion != 1 || state->currentVersion != currentManifest->payloadVersion) {
            finding = "Managed payload metadata does not match distribution state";
        } else {
            try {
                verifyInstalled(*currentDirectory, *currentManifest);
            } catch (const std::exception& error) {
                finding = describeFailure(error);
            }
        }
        if (!finding) {
            using distribution::resolvingSymlinks;
            const bool linked =
                resolvingSymlinks(paths_.activeVersion()) == resolvingSymlinks(*currentDirectory) &&
                resolvingSymlinks(paths_.stableExecutable()) == resolvingSymlinks(*currentDirectory / "bin/wlft") &&
                isManagedShim();
            if (!linked) finding = "Managed payload activation or command shim needs repair";
        }
    } else if (state || somePayload || exists(paths_.distributionState())) {
        finding = "Managed payload or distribution metadata is incomplete; run distribution repair with a verified payload";
    } else if (foreign) {
        finding = "External wlft installation is user-owned and is not verified by Wayloft";
        foreignFinding = true;
    }
    // A finding always makes integrity unverifiable, but the external-only finding does not ask
    // for repair. For example, no state and no payloads with a user's own shim gives external,
    // unverifiable, repairRequired false.
    if (finding) {
        status.integrity = Status::Integrity::unverifiable;
        status.issue = finding;
        status.repairRequired = !foreignFinding;
    } else {
        // Verified needs no finding and the full state, directory and manifest; otherwise
        // integrity is missing.
        status.integrity = state && currentDirectory && currentManifest ? Status::Integrity::verified
                                                                        : Status::Integrity::missing;
    }

    // Without a foreign shim or a state, installed and executable keep their defaults.
    if (foreign) status.installed = true;
    else if (state) status.installed = fm_->isExecutableFile(paths_.stableExecutable());
    if (state) {
        status.currentVersion = state->currentVersion;
        status.previousVersion = state->previousVersion;
    }
    if (foreign) status.executable = distribution::resolvingSymlinks(shim).string();
    else if (state) status.executable = paths_.stableExecutable().string();
    if (currentManifest) status.behaviorPackVersion = currentManifest->behaviorPackVersion;
    // Checked whatever the state says.
    status.engineReady = fm_->isExecutableFile(paths_.activeEngine() / "opencode");

    const auto shimDirectory = standardizedPath(shim.parent_path());
    status.pathConfigured = pathReachesShim(environment, shimDirectory);
    // The remediation is filled only when PATH does not already reach the standardized shim
    // directory.
    if (!status.pathConfigured) status.pathRemediation = remediation(shimDirectory);
    return status;
}

}  // namespace wayloft
