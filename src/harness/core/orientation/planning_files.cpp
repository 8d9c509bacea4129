/*
 * Holds the nine planning-file templates and the writing half of orientation: apply, rollback and
 * the filePaths snapshot both rely on. apply inspects the repository and checks that no missing
 * template would be written through a link leaving the work root. It then writes the missing
 * templates, wrapped in deep mode by the instrumentation preflight and install. Every file that
 * appears between two filePaths snapshots is recorded with its SHA-256 in a receipt under the
 * harness home. rollback deletes those files last-recorded first and stops at the first whose hash
 * no longer matches.
 */
#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/file_digest.hpp"
#include "harness/core/instrumentation/instrumentation_manager.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/orientation/governance_manager.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace wayloft {

// Entries are ordered by path; inspect proposes them and apply writes them in this order, and each
// template is written only where no file exists.
const WayloftGovernanceManager::Template WayloftGovernanceManager::templates[9] = {
    {"AGENTS.md",
     "# Repository Instructions\n"
     "\n"
     "Read this file before non-trivial work. Preserve unrelated changes. Use live repository evidence before "
     "assigning status. Keep commits scoped and do not push, deploy, publish, or delete material without explicit "
     "authorization.\n"
     "\n"
     "Read order: `AGENTS.md` \u2192 `docs/DEVLOG-EXPRESS.md` \u2192 `docs/DEVLOG.md` \u2192 active plans and "
     "bulletins \u2192 `README.md`.\n"
     "\n"
     "Record substantial session entry and exit through Waypoints under `docs/waypoints/`. Update durable "
     "development history after user-visible changes. Generated documents identify themselves and must not be "
     "hand-edited."},
    {"README.md",
     "# Project\n"
     "\n"
     "Describe what this repository is, who it serves, how to build and verify it, and the boundaries future "
     "contributors must preserve.\n"},
    {"docs/DEVLOG-EXPRESS.md",
     "# Development Express\n"
     "\n"
     "Quick current-state scan. Keep this short and point to the full development log for durable history.\n"},
    {"docs/DEVLOG.md",
     "# Development Log\n"
     "\n"
     "Newest entries first. Record intent, changes, evidence, limitations, and unfinished follow-up without "
     "rewriting historical entries.\n"},
    {"docs/bulletins/README.md",
     "# Bulletins\n"
     "\n"
     "Use `active/` for unresolved operational findings and `closed/` for historical resolutions.\n"},
    {"docs/planning/README.md",
     "# Planning\n"
     "\n"
     "Plans are engineering-shaped; roadmaps are product-shaped. Move them through `future`, `active`, and "
     "`completed` without erasing history.\n"},
    {"docs/waypoints/README.md",
     "# Waypoints\n"
     "\n"
     "Waypoints are scoped session entry and exit handoffs. They supplement, but do not replace, repository "
     "instructions, development history, plans, or release procedures.\n"},
    {"docs/waypoints/templates/entry.md",
     "# Entry Waypoint\n"
     "\n"
     "- Repository and branch:\n"
     "- Entry worktree state:\n"
     "- Intended scope:\n"
     "- Explicit non-touch areas:\n"
     "- Expected verification:\n"},
    {"docs/waypoints/templates/exit.md",
     "# Exit Waypoint\n"
     "\n"
     "- Result:\n"
     "- Changed files:\n"
     "- Verification performed:\n"
     "- Limitations and blockers:\n"
     "- Next safe action:\n"},
};

namespace {

// A broken link or any error reads as absent; a link to an existing target reads as present.
bool existsFollowingLinks(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// A string prefix test with a slash appended, so "/repo/x" is within "/repo" but "/repo2/x" is
// not; root "/" keeps a single slash. Both paths must already be canonical for this to mean
// containment.
bool isWithin(const fs::path& path, const fs::path& root) {
    if (path == root) return true;
    const std::string prefix = root.string() == "/" ? "/" : root.string() + "/";
    return path.string().starts_with(prefix);
}

}  // namespace

std::set<std::string> WayloftGovernanceManager::filePaths(const fs::path& directory) {
    std::set<std::string> paths;
    std::error_code error;
    // Unreadable folders are skipped; if the walk cannot start at all, the result is empty.
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    if (error) return paths;
    // Characters to strip from each entry: for "/r" it is 3, so "/r/a/b" becomes "a/b"; a
    // directory given with a trailing slash needs no extra one.
    const std::size_t prefix = directory.native().size() + (directory.native().ends_with('/') ? 0 : 1);
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        // An iteration error ends the walk and keeps the paths gathered so far.
        if (error) break;
        const fs::directory_entry& entry = *it;
        std::error_code ignored;
        // The top-level git folder is never listed, so it is not walked either.
        if (it.depth() == 0 && entry.path().filename() == ".git" && entry.is_directory(ignored) &&
            !entry.is_symlink(ignored)) {
            // Only a real top-level .git directory is skipped; a .git link, or a .git folder
            // deeper down, is handled like any other entry.
            it.disable_recursion_pending();
            continue;
        }
        bool keep;
        // Links are judged by their target: a link to an existing file is kept, while links to
        // folders and broken links are left out. The iterator does not descend into linked folders
        // by default.
        if (entry.is_symlink(ignored)) {
            auto target = fs::status(entry.path(), ignored);
            keep = fs::exists(target) && !fs::is_directory(target);
        } else {
            keep = !entry.is_directory(ignored);
        }
        // Keys are relative native paths, so on POSIX they use "/" between components as the
        // receipt expects.
        if (keep) paths.insert(entry.path().native().substr(prefix));
    }
    // The hook is added back by hand so a hook created between the two snapshots shows up in
    // apply's difference.
    if (existsFollowingLinks(directory / ".git/hooks/pre-commit")) paths.insert(".git/hooks/pre-commit");
    return paths;
}

WayloftOrientationReceipt WayloftGovernanceManager::apply(const fs::path& repository, WayloftOrientationMode mode,
                                                          Date now) const {
    // Refused before any git call or write.
    if (mode == WayloftOrientationMode::quick) throw WayloftError::commandFailed("Quick Review is read-only");
    const auto report = inspect(repository, mode, now);
    // Same fallback as inspect: the git top level when known, otherwise the standardized input
    // path.
    const fs::path root = report.gitRoot ? fs::path(*report.gitRoot) : standardizedPath(repository);
    const bool deep = mode == WayloftOrientationMode::deep;
    // Preflight runs before anything is written, so if it throws, the repository is untouched.
    if (deep) WayloftInstrumentationManager(runner_, bundle_).preflight(root);

    // apply records exactly the paths that are missing here and present afterwards.
    const auto before = filePaths(root);

    // Existing folders may be links; none may carry a planning file out of the work tree.
    std::vector<const Template*> missing;
    // canonical throws if the root cannot be resolved, which happens before any check or write.
    const fs::path resolvedRoot = fs::canonical(root);
    for (const auto& file : templates) {
        const fs::path target = root / file.path;
        // Existing targets, links to existing files included, are left as they are and are not
        // written.
        if (existsFollowingLinks(target)) continue;
        fs::path folder = target.parent_path();
        while (!existsFollowingLinks(folder) && folder != folder.root_path()) folder = folder.parent_path();
        // canonical resolves links in that ancestor, so if docs links outside the repository this
        // throws. No template has been written yet, because every template is checked before the
        // first write.
        if (!isWithin(fs::canonical(folder), resolvedRoot))
            throw WayloftError::commandFailed("Refusing to write " + std::string(file.path) +
                                              " through a symbolic link that leaves the repository");
        missing.push_back(&file);
    }
    for (const Template* file : missing) {
        const fs::path target = root / file->path;
        // New intermediate folders are not recorded, since the snapshots list only
        // non-directories, so rollback leaves them in place.
        fs::create_directories(target.parent_path());
        writeFileAtomically(target, file->text);
    }

    std::optional<std::string> state;
    // The install runs after the planning files, so the files it creates also fall into the
    // snapshot difference; its result is kept as its raw name.
    if (deep) state = std::string(rawValue(WayloftInstrumentationManager(runner_, bundle_).install(root)));

    WayloftOrientationReceipt receipt;
    const auto after = filePaths(root);
    for (const auto& path : after)
        if (!before.contains(path)) receipt.createdFiles.push_back({path, sha256OfFile(root / path)});
    receipt.id = Uuid::random();
    receipt.repository = root.string();
    receipt.mode = mode;
    receipt.createdAt = now;
    receipt.instrumentationState = state;

    // The folder name uses the lower-case id, while the receipt stores the upper-case form.
    const fs::path folder = paths_.root() / "orientations" / receipt.id.lower();
    createPrivateDirectories(folder);
    // Written with pretty, sorted keys and file mode 0600 inside a folder made by
    // createPrivateDirectories.
    writeFileAtomically(folder / "receipt.json",
                        writeJSON(receipt.toJSON(DateStyle::iso8601),
                                  {.pretty = true, .sortedKeys = true, .escapeSlashes = true}),
                        0600);
    return receipt;
}

void WayloftGovernanceManager::rollback(const WayloftOrientationReceipt& receipt) const {
    const fs::path root(receipt.repository);
    // Walks the receipt backwards, so the last recorded path is removed first.
    for (auto it = receipt.createdFiles.rbegin(); it != receipt.createdFiles.rend(); ++it) {
        const fs::path target = root / it->path;
        // Files already gone are skipped, so a repeated rollback continues past them.
        if (!existsFollowingLinks(target)) continue;
        // A changed file stops the rollback with an error; files already removed stay removed and
        // the rest remain.
        if (sha256OfFile(target) != it->sha256)
            throw WayloftError::commandFailed("Refusing rollback because " + it->path + " changed after creation");
        fs::remove(target);
    }
}

}  // namespace wayloft
