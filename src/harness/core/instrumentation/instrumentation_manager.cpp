/*
 * Installs, checks and removes a fixed set of scripts and generated documents in a repository. It
 * keeps an ownership receipt that maps each relative path it wrote to the SHA-256 of what it
 * wrote. install first runs preflight, which refuses where foreign content or a symbolic link
 * stands, then copies bundled resources and runs the repository's generator, index and gate
 * scripts with a minimal environment. remove deletes only entries whose digests still match and
 * keeps the config and docs entries. status looks for the gate marker in the resolved pre-commit
 * hook.
 */
#include "harness/core/instrumentation/instrumentation_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_digest.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/pack/resource_bundle.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace wayloft {
namespace {

constexpr std::string_view kConfigPath = "scripts/almanac/config.sh";
constexpr std::string_view kGeneratorPath = "scripts/almanac/almanac.sh";
constexpr std::string_view kGatePath = "scripts/almanac/install-gate.sh";
constexpr std::string_view kZavavadPath = "docs/ZAVAVAD.md";
constexpr std::string_view kWaypointsPath = "docs/WAYPOINTS.md";
constexpr std::string_view kWaypointIndexPath = "scripts/wayloft/waypoint-index.sh";

// Repository scripts see nothing of the harness's own environment.
const Environment kScriptEnvironment{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

// symlink_status does not follow a final link, so a dangling link still counts as present and is
// not written over.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// Unlike present, a link whose target is gone counts as absent here.
bool existsFollowingLinks(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// git exiting nonzero, or failing to run at all, both read as no answer, so callers treat the
// setting as absent.
std::optional<std::string> gitOutput(CommandRunning& runner, const fs::path& repository,
                                     std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-C", repository.string()});
    try {
        auto result = runner.run("/usr/bin/git", arguments);
        if (result.status != 0) return std::nullopt;
        return unicode::trimmedWhitespace(result.stdout);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Creates the file and fails when anything is already there.
void writeNewFile(const fs::path& path, std::string_view bytes) {
    // O_EXCL with O_NOFOLLOW fails if any file or link already stands at the path, so generated
    // output cannot replace what appeared there meanwhile.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (descriptor < 0)
        throw fs::filesystem_error("cannot create file", path, std::error_code(errno, std::generic_category()));
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            std::error_code error(errno, std::generic_category());
            ::close(descriptor);
            throw fs::filesystem_error("cannot write file", path, error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(descriptor) != 0)
        throw fs::filesystem_error("cannot write file", path, std::error_code(errno, std::generic_category()));
}

// The receipt, the config and everything under docs/ stay behind on removal, and remove keeps
// their receipt entries.
bool removable(const std::string& path) {
    return path != WayloftInstrumentationManager::ownershipPath && path != kConfigPath && !path.starts_with("docs/");
}

}  // namespace

std::string_view rawValue(WayloftInstrumentationState state) {
    switch (state) {
        case WayloftInstrumentationState::installedArmed: return "installed_armed";
        case WayloftInstrumentationState::installedUnarmed: return "installed_unarmed";
        case WayloftInstrumentationState::missing: return "missing";
    }
    // Reached only for a value outside the enumeration.
    return "missing";
}

std::optional<WayloftInstrumentationState> instrumentationStateFrom(std::string_view raw) {
    for (auto state : {WayloftInstrumentationState::installedArmed, WayloftInstrumentationState::installedUnarmed,
                       WayloftInstrumentationState::missing})
        if (rawValue(state) == raw) return state;
    return std::nullopt;
}

WayloftInstrumentationManager::WayloftInstrumentationManager(CommandRunning& runner, const ResourceBundle* bundle)
    : runner_(runner), bundle_(bundle) {}

std::string WayloftInstrumentationManager::conflictText(std::string_view path) {
    return "Instrumentation conflict at " + std::string(path) +
           "; existing content was preserved. Review or move that file before retrying";
}

// Walks from the target up to, but not including, the repository root and refuses at the first
// link, naming only that component. Links at or above the root are not checked.
void WayloftInstrumentationManager::rejectSymlinkComponents(const fs::path& target, const fs::path& repository) {
    const fs::path root = standardizedPath(repository);
    for (fs::path current = standardizedPath(target); current != root && current != current.root_path() &&
                                                       !current.empty();
         current = current.parent_path()) {
        std::error_code ignored;
        if (fs::is_symlink(fs::symlink_status(current, ignored)))
            throw WayloftError::commandFailed(conflictText(current.filename().string()));
    }
}

// canonical needs an existing path, so missing trailing components are stripped, the rest is
// resolved, and the names are appended again. Example: root /r and /r/.git/hooks/pre-commit with
// no hooks folder yet give ".git/hooks/pre-commit". The root itself, or a path outside it, gives
// nothing.
std::optional<std::string> WayloftInstrumentationManager::relativePath(const fs::path& url,
                                                                        const fs::path& repository) {
    std::error_code error;
    const fs::path resolvedRoot = fs::canonical(repository, error);
    if (error) return std::nullopt;
    // The trailing slash keeps a sibling such as /r2 from matching the root /r.
    const std::string root = resolvedRoot.string() == "/" ? "/" : resolvedRoot.string() + "/";

    fs::path existing = standardizedPath(url);
    std::vector<fs::path> removed;
    while (!existsFollowingLinks(existing) && existing != existing.root_path()) {
        removed.push_back(existing.filename());
        existing = existing.parent_path();
    }
    fs::path resolved = fs::canonical(existing, error);
    if (error) return std::nullopt;
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) resolved /= *it;
    const std::string text = resolved.lexically_normal().string();
    if (text.size() <= root.size() || !text.starts_with(root)) return std::nullopt;
    return text.substr(root.size());
}

// Follows git's own choice: core.hooksPath when set, either absolute or relative to the
// repository, otherwise the hooks folder inside the git directory.
std::optional<fs::path> WayloftInstrumentationManager::resolvedHook(const fs::path& repository) const {
    auto gitDirectory = gitOutput(runner_, repository, {"rev-parse", "--absolute-git-dir"});
    if (!gitDirectory || gitDirectory->empty()) return std::nullopt;
    auto hooksPath = gitOutput(runner_, repository, {"config", "core.hooksPath"});
    if (!hooksPath || hooksPath->empty()) return fs::path(*gitDirectory) / "hooks" / "pre-commit";
    if (hooksPath->starts_with("/")) return fs::path(*hooksPath) / "pre-commit";
    return repository / *hooksPath / "pre-commit";
}

// Several cases all become one conflict naming the receipt: a schema other than 1, a missing files
// object, an absolute entry, a ".." component or a non-string digest. This way no entry's text can
// point outside the repository.
WayloftInstrumentationManager::Files WayloftInstrumentationManager::ownership(const fs::path& repository) const {
    const fs::path path = repository / ownershipPath;
    // Checked before reading, so a receipt reached through a link is refused rather than read.
    rejectSymlinkComponents(path, repository);
    if (!present(path)) return {};
    // A record that cannot be read says why; one that reads but is not ours is a conflict.
    const std::string text = files::readFile(path, files::kStateFileBytes);
    Files files;
    try {
        const auto document = boost::json::parse(text);
        const auto& object = document.as_object();
        const auto* schema = object.if_contains("schemaVersion");
        if (!schema || !schema->is_int64() || schema->as_int64() != 1) throw std::invalid_argument("schema");
        for (const auto& [key, value] : object.at("files").as_object()) {
            std::string name(key);
            if (name.starts_with("/")) throw std::invalid_argument("absolute");
            for (const auto& piece : fs::path(name))
                if (piece == "..") throw std::invalid_argument("parent");
            files.emplace(std::move(name), std::string(value.as_string()));
        }
    } catch (const std::exception&) {
        throw WayloftError::commandFailed(conflictText(ownershipPath));
    }
    return files;
}

void WayloftInstrumentationManager::writeOwnership(const fs::path& repository, const Files& files,
                                                   bool pretty) const {
    boost::json::object owned;
    for (const auto& [path, digest] : files) owned[path] = digest;
    boost::json::object receipt{{"files", std::move(owned)}, {"schemaVersion", 1}};
    const fs::path path = repository / ownershipPath;
    fs::create_directories(path.parent_path());
    writeFileAtomically(path, writeJSON(receipt, {.pretty = pretty, .sortedKeys = pretty}));
}

WayloftInstrumentationManager::Resources WayloftInstrumentationManager::resources() const {
    std::optional<fs::path> directory;
    try {
        // Without an injected bundle, the module's own bundle is used; a WayloftError from it
        // becomes the message below.
        const ResourceBundle& bundle = bundle_ ? *bundle_ : ResourceBundle::module();
        directory = bundle.resourceDirectory();
    } catch (const WayloftError&) {
        directory.reset();
    }
    if (!directory) throw WayloftError::commandFailed("Wayloft instrumentation resources are missing");
    const fs::path folder = *directory / "Resources" / "Instrumentation";

    std::vector<fs::path> almanac;
    for (const auto& entry : fs::directory_iterator(folder / "almanac")) almanac.push_back(entry.path());
    // Sorted so the resources are handled in the same order on every run, whatever order the
    // directory yields.
    std::sort(almanac.begin(), almanac.end());
    Resources list;
    for (const auto& file : almanac) list.emplace_back(file, "scripts/almanac/" + file.filename().string());
    list.emplace_back(folder / "waypoint-index.sh", std::string(kWaypointIndexPath));
    list.emplace_back(folder / "waypoint-index-gate.sh", "scripts/generated-docs/pre-commit.d/40-wayloft-waypoint-index.sh");
    return list;
}

// Checks everything install would touch, before anything is touched. A resource target, the config
// excepted, may be absent or hold exactly the bundled bytes. A generated document may be absent or
// listed in the receipt. The hook must resolve inside the repository and, when present, match its
// receipt digest.
void WayloftInstrumentationManager::preflight(const fs::path& repository) const {
    const Files files = ownership(repository);
    for (const auto& [resource, path] : resources()) {
        const fs::path target = repository / path;
        rejectSymlinkComponents(target, repository);
        if (!present(target) || path == kConfigPath) continue;
        bool same = false;
        try {
            same = sha256OfFile(target) == sha256OfFile(resource);
        } catch (const files::FileReadError&) {
            same = false;  // a folder, a FIFO or an unreadable file in the way
        }
        if (!same) throw WayloftError::commandFailed(conflictText(path));
    }
    for (auto document : {kZavavadPath, kWaypointsPath}) {
        rejectSymlinkComponents(repository / document, repository);
        // Documents are checked for a receipt entry only, not for matching bytes.
        if (present(repository / document) && !files.contains(std::string(document)))
            throw WayloftError::commandFailed(conflictText(document));
    }

    auto hook = resolvedHook(repository);
    if (!hook) return;
    // A hook that git places outside the repository has no relative path and is refused even when
    // it does not exist yet.
    auto relative = relativePath(*hook, repository);
    if (!relative)
        throw WayloftError::commandFailed(
            "Deep orientation preserves hooks outside this repository; configure a repository-local hook before "
            "installing instrumentation");
    rejectSymlinkComponents(repository / *relative, repository);
    // An absent hook passes; install runs the gate script only in that case.
    if (!present(*hook)) return;
    auto owned = files.find(*relative);
    bool matches = false;
    if (owned != files.end()) {
        try {
            matches = sha256OfFile(*hook) == owned->second;
        } catch (const files::FileReadError&) {
            matches = false;
        }
    }
    if (!matches) throw WayloftError::commandFailed(conflictText(*relative));
}

WayloftInstrumentationState WayloftInstrumentationManager::install(const fs::path& repository) const {
    preflight(repository);
    // Read again after preflight so new entries join those already in the receipt.
    Files files = ownership(repository);

    for (const auto& [resource, path] : resources()) {
        const fs::path target = repository / path;
        // Preflight already found any present target equal to the bundle, except the config, which
        // is never replaced.
        if (present(target)) continue;
        fs::create_directories(target.parent_path());
        fs::copy_file(resource, target);
        const std::string name = target.filename().string();
        // Scripts are made executable, config.sh excluded, whatever mode the copy gave them.
        if (name.ends_with(".sh") && name != "config.sh") fs::permissions(target, fs::perms(0755));
        files[path] = sha256OfFile(target);
    }

    const std::vector<std::string> argument{repository.string()};
    const fs::path zavavad = repository / kZavavadPath;
    // The document is written only when the generator exits 0 with some output; writeNewFile
    // refuses if something appeared meanwhile.
    if (!present(zavavad)) {
        std::optional<CommandResult> result;
        try {
            result = runner_.run(repository / kGeneratorPath, argument, kScriptEnvironment);
        } catch (const std::exception&) {
            result.reset();  // a generator that cannot start leaves no document
        }
        if (result && result->status == 0 && !result->stdout.empty()) {
            fs::create_directories(zavavad.parent_path());
            writeNewFile(zavavad, result->stdout);
            files[std::string(kZavavadPath)] = sha256OfFile(zavavad);
        }
    }
    const fs::path waypoints = repository / kWaypointsPath;
    if (!present(waypoints)) {
        // Unlike the generator's, a failure to start this script propagates; the entry is recorded
        // only on exit 0 with the document now present.
        auto result = runner_.run(repository / kWaypointIndexPath, argument, kScriptEnvironment);
        if (result.status == 0 && present(waypoints))
            files[std::string(kWaypointsPath)] = sha256OfFile(waypoints);
    }

    // The gate runs only when no hook exists yet, so an existing hook is not rewritten. Its entry
    // is keyed by the hook's path relative to the repository.
    if (auto hook = resolvedHook(repository); hook && !present(*hook)) {
        auto result = runner_.run(repository / kGatePath, argument, kScriptEnvironment);
        if (result.status == 0 && present(*hook))
            if (auto relative = relativePath(*hook, repository))
                files[*relative] = sha256OfFile(*hook);
    }

    writeOwnership(repository, files, true);
    // Reports what actually resulted, for example installed_unarmed when the gate script wrote no
    // hook carrying the marker.
    return status(repository);
}

WayloftInstrumentationState WayloftInstrumentationManager::status(const fs::path& repository) const {
    // The generator script marks an install; without it the state is missing, whatever else
    // remains.
    if (!existsFollowingLinks(repository / kGeneratorPath)) return WayloftInstrumentationState::missing;
    auto hook = resolvedHook(repository);
    if (!hook) return WayloftInstrumentationState::installedUnarmed;
    std::string text;
    try {
        // An unreadable, oversized or non-regular hook, invalid UTF-8, or text without gateMarker
        // all count as unarmed.
        text = files::readFile(*hook, files::kTextFileBytes);
    } catch (const std::exception&) {
        return WayloftInstrumentationState::installedUnarmed;
    }
    if (!unicode::isValidUTF8(text) || text.find(gateMarker) == std::string::npos)
        return WayloftInstrumentationState::installedUnarmed;
    return WayloftInstrumentationState::installedArmed;
}

void WayloftInstrumentationManager::remove(const fs::path& repository) const {
    const Files files = ownership(repository);
    // An empty receipt is accepted only when nothing is installed, so an install without a receipt
    // keeps its files.
    if (files.empty() && status(repository) != WayloftInstrumentationState::missing)
        throw WayloftError::commandFailed("Existing instrumentation has no ownership receipt; its files were preserved");

    std::vector<std::string> doomed;
    // Every digest is verified before anything is deleted, so one mismatch leaves all the files in
    // place.
    for (const auto& [path, digest] : files) {
        if (!removable(path)) continue;
        const fs::path target = repository / path;
        rejectSymlinkComponents(target, repository);
        if (!present(target)) continue;
        if (sha256OfFile(target) != digest) throw WayloftError::commandFailed(conflictText(path));
        doomed.push_back(path);
    }
    for (const auto& path : doomed) fs::remove(repository / path);

    Files kept;
    for (const auto& [path, digest] : files)
        if (!removable(path)) kept.emplace(path, digest);
    // Kept entries are rewritten compactly; when none remain, the receipt itself is removed.
    if (!kept.empty()) {
        writeOwnership(repository, kept, false);
    } else {
        const fs::path receipt = repository / ownershipPath;
        if (present(receipt)) fs::remove(receipt);
    }
}

}  // namespace wayloft
