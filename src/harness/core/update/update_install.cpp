// Download, verification, unpacking and the hand-over to the verified distribution install.
#include "harness/core/update/update_manager.hpp"

#include "harness/core/error.hpp"
#include "harness/core/platform.hpp"
#include "harness/core/uuid.hpp"
#include "harness/core/wayloft.hpp"

namespace wayloft {
namespace {

using Ownership = WayloftDistributionStatus::Ownership;

// Removes the work directory however the install ends; a failed removal is ignored.
class WorkDirectory {
public:
    // The directory is created owner-only (0700) before anything is written into it. If creation
    // throws, the object never exists, so the destructor never runs.
    WorkDirectory(WayloftFileManager& fm, std::filesystem::path path) : fm_(fm), path_(std::move(path)) {
        fm_.createDirectory(path_, 0700);
    }
    // Errors are swallowed because a destructor that throws while an install error is unwinding
    // the stack would terminate the program.
    ~WorkDirectory() {
        try {
            fm_.removeItem(path_);
        } catch (const std::exception&) {
        }
    }
    // Copying is forbidden, so exactly one owner removes the directory.
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    WayloftFileManager& fm_;
    std::filesystem::path path_;
};

// A name starting with a dot is hidden; an empty name is not.
bool isHidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

}  // namespace

WayloftDistributionStatus WayloftUpdateManager::install(bool adoptExternal) {
    // 1 to 3: nothing is fetched but the feed, nothing written, unless there is work to do.
    const ResolvedUpdate resolved = resolve();
    const auto ownership = resolved.distribution.ownership;
    // An unmanaged installation found at the user executable is replaced only when the caller asks
    // to adopt it.
    if (ownership == Ownership::external && !adoptExternal)
        throw WayloftError::commandFailed("An external wlft installation exists at " +
                                          paths_.userExecutable().string() +
                                          "; retry with `wlft update --adopt` to make it managed");
    // Example: nothing is managed, and the installed and latest versions both equal the harness's
    // own version; this falls through and installs it, while a managed install of that version
    // returns untouched. Compatibility is tested only after these returns, so an up-to-date but
    // incompatible release returns without an error.
    if (!resolved.status.updateAvailable) {
        if (ownership == Ownership::managed) return resolved.distribution;
        // With nothing managed yet, the release of this very version still becomes managed.
        if (resolved.release.version != Wayloft::version) return resolved.distribution;
    }
    // 4.
    if (!resolved.status.compatible)
        throw WayloftError::incompatibleCorvane("Wayloft " + resolved.release.version +
                                                " requires newer Corvane capabilities or macOS");
    return installRelease(resolved, adoptExternal);
}

WayloftDistributionStatus WayloftUpdateManager::installRelease(const ResolvedUpdate& resolved, bool adoptExternal) {
    const WayloftUpdateRelease& release = resolved.release;
    // 5, 6: one byte past the announced length is enough to tell a longer archive.
    const std::string bytes = downloader_->data(release.url, static_cast<std::uint64_t>(release.length));
    WayloftUpdateArtifactVerifier::verify(bytes, release.length, release.sha256, release.edSignature,
                                          publicKeyBase64_);

    // 7 to 10.
    const WorkDirectory work(*fm_, platform::userTemporaryDirectory() / ("Wayloft-Update-" + Uuid::random().upper()));
    const auto archive = work.path() / "payload.zip";
    fm_->writeAtomically(archive, bytes, 0600);
    fm_->setPermissions(archive, 0600);
    const auto extracted = work.path() / "extracted";
    fm_->createDirectory(extracted, 0700);
    // Extraction goes into its own subdirectory, so the archive file next to it is never among the
    // candidates for the payload root.
    extractor_->extract(archive, extracted);

    // 11 to 14.
    const auto root = payloadRoot(extracted);
    // Links are refused before the manifest is read, so no read of the payload follows a link.
    rejectSymlinks(root);
    const auto manifest = readPayloadManifest(*fm_, root);
    // The payload's own manifest must agree with the signed feed on version, source release and
    // capability minimums. A payload therefore cannot install under metadata other than what the
    // feed announced.
    if (manifest.payloadVersion != release.version || manifest.sourceRelease != release.sourceRelease ||
        manifest.minimumCorvaneCapabilities != release.minimumCorvaneCapabilities)
        throw WayloftError::commandFailed("Signed Wayloft update metadata does not match payload.json");

    // 15: the work directory goes before the status is handed back.
    return distribution_.install(root, adoptExternal);
}

std::filesystem::path WayloftUpdateManager::payloadRoot(const std::filesystem::path& extracted) const {
    if (fm_->fileExists(extracted / "payload.json")) return extracted;
    std::vector<std::filesystem::path> candidates;
    for (const auto& name : fm_->contentsOfDirectory(extracted)) {
        if (isHidden(name)) continue;
        if (fm_->fileExists(extracted / name / "payload.json")) candidates.push_back(extracted / name);
    }
    if (candidates.size() != 1)
        throw WayloftError::commandFailed("Wayloft update archive must contain exactly one payload root");
    const auto candidate = standardizedPath(candidates.front());
    if (!candidate.string().starts_with(standardizedPath(extracted).string() + "/"))
        throw WayloftError::commandFailed("Wayloft update payload root escapes its extraction directory");
    return candidate;
}

void WayloftUpdateManager::rejectSymlinks(const std::filesystem::path& root) const {
    const auto refuse = [](const std::filesystem::path& link) {
        throw WayloftError::commandFailed("Wayloft update archive contains a symbolic link: " +
                                          link.filename().string());
    };
    // The root itself too: a linked root would make everything below it someone else's.
    if (fm_->itemType(root) == WayloftFileManager::ItemType::symbolicLink) refuse(root);
    // Only a failure to list the root is reworded; failures deeper in the tree propagate as
    // WayloftFileError.
    std::vector<std::string> top;
    try {
        top = fm_->contentsOfDirectory(root);
    } catch (const WayloftFileError&) {
        throw WayloftError::commandFailed("Could not inspect extracted Wayloft update");
    }
    // Depth first, hidden entries included, links never followed.
    std::vector<std::filesystem::path> pending;
    for (const auto& name : top) pending.push_back(root / name);
    // A stack instead of recursion: the entry pushed last is inspected first, so tree depth never
    // grows the call stack.
    while (!pending.empty()) {
        const auto entry = std::move(pending.back());
        pending.pop_back();
        const auto type = fm_->itemType(entry);
        if (type == WayloftFileManager::ItemType::symbolicLink) refuse(entry);
        // Only directories are descended into; every other item type ends its branch.
        if (type != WayloftFileManager::ItemType::directory) continue;
        for (const auto& name : fm_->contentsOfDirectory(entry)) pending.push_back(entry / name);
    }
}

}  // namespace wayloft
