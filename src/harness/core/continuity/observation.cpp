#include "harness/core/continuity/continuity_store.hpp"

#include "harness/core/date.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/graphemes.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/unicode.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <set>

namespace wayloft {
namespace {

constexpr std::size_t kLargestSource = files::kTextFileBytes;
constexpr std::size_t kExcerptCharacters = 6000;
// An observation is bounded in bytes as it is written, not only in characters (one character
// may take a megabyte): each excerpt, all excerpts together and each git output. So one
// observation stays far within a journal line and many fit the state.
constexpr std::size_t kExcerptBytes = 24u << 10;
constexpr std::size_t kExcerptsBytes = 128u << 10;
constexpr std::size_t kGitOutputBytes = 16u << 10;
constexpr int kAgentsDirectories = 20;
constexpr std::size_t kDatedKept = 3;
constexpr std::string_view kFixedFiles[] = {"CLAUDE.md", "README.md", "docs/DEVLOG-EXPRESS.md", "docs/STATE.md",
                                           "docs/COURSE.md"};
constexpr std::string_view kDatedDirectories[] = {"docs/waypoints", "docs/session-punch-cards/punch-outs",
                                                  "docs/Roadmaps/active"};

bool entryExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return true;
}

// Read only when its real path lies inside the repository's, and then through the one reader
// without following a last link; so nothing outside the repository is copied and nothing hangs.
std::optional<std::string> boundedSource(const std::filesystem::path& path, const std::filesystem::path& realRepository,
                                         struct stat& info) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error || !isInside(real, realRepository)) return std::nullopt;
    try {
        return files::readFile(real, kLargestSource, {.refuseLastLink = true, .status = &info});
    } catch (const files::FileReadError&) {
        return std::nullopt;
    }
}

std::size_t writtenBytes(std::string_view text) { return writtenLength(text); }

// The first characters of `text` that fit `bytes` as written.
std::string boundedText(std::string_view text, std::size_t characters, std::size_t bytes) {
    return graphemes::prefix(text, characters, bytes, writtenBytes);
}

// `excerptBytes` is what is left for the excerpts of this observation; the entry's own is taken from it.
boost::json::object sourceEntry(const std::filesystem::path& path, const std::filesystem::path& realRepository,
                                std::size_t& excerptBytes) {
    struct stat info {};
    auto bytes = boundedSource(path, realRepository, info);
    if (!bytes || !unicode::isValidUTF8(*bytes))
        return {{"path", path.string()}, {"unavailable", "not a bounded UTF-8 text file"}};
    Date modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    std::string excerpt = boundedText(*bytes, kExcerptCharacters, std::min(kExcerptBytes, excerptBytes));
    excerptBytes -= writtenBytes(excerpt);
    return {{"path", path.string()},
            {"size", static_cast<std::int64_t>(bytes->size())},
            {"modified_at", iso8601(modified)},
            {"excerpt", std::move(excerpt)}};
}

}  // namespace

std::vector<std::filesystem::path> WayloftContinuityStore::contextualSources(
    const std::filesystem::path& repository, const std::filesystem::path& scope) const {
    std::vector<std::filesystem::path> chain;
    std::filesystem::path directory = scope;
    for (int examined = 0; examined < kAgentsDirectories; ++examined) {
        if (entryExists(directory / "AGENTS.md")) chain.insert(chain.begin(), directory / "AGENTS.md");
        if (directory == repository) break;
        std::filesystem::path parent = directory.parent_path();
        if (parent == directory) break;
        directory = parent;
    }

    std::vector<std::filesystem::path> all = chain;
    for (auto name : kFixedFiles)
        if (entryExists(repository / name)) all.push_back(repository / name);
    for (auto folder : kDatedDirectories) {
        std::vector<std::filesystem::path> dated;
        std::error_code error;
        for (std::filesystem::directory_iterator it(repository / folder, error), end; !error && it != end;
             it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() == ".md" && path.filename() != "README.md") dated.push_back(path);
        }
        std::stable_sort(dated.begin(), dated.end(),
                         [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
        std::size_t start = dated.size() > kDatedKept ? dated.size() - kDatedKept : 0;
        all.insert(all.end(), dated.begin() + static_cast<std::ptrdiff_t>(start), dated.end());
    }

    std::vector<std::filesystem::path> unique;
    std::set<std::string> listed;
    for (auto& path : all)
        if (listed.insert(path.string()).second) unique.push_back(std::move(path));
    return unique;
}

boost::json::object WayloftContinuityStore::observation(const std::filesystem::path& repository,
                                                        const std::filesystem::path& scope,
                                                        const std::string& reason) const {
    std::error_code error;
    std::filesystem::path realRepository = std::filesystem::canonical(repository, error);
    boost::json::array sources;
    std::size_t excerptBytes = kExcerptsBytes;
    for (const auto& path : contextualSources(repository, scope))
        sources.push_back(error ? boost::json::object{{"path", path.string()},
                                                      {"unavailable", "not a bounded UTF-8 text file"}}
                                : sourceEntry(path, realRepository, excerptBytes));

    // Read-only git: no optional locks, so the agent's own git never meets our index.lock,
    // and no fsmonitor, so a repository cannot make us run a command of its choosing.
    static const Environment environment{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
    auto git = [&](std::vector<std::string> command) -> std::optional<std::string> {
        std::vector<std::string> arguments{"-C", repository.string(), "--no-optional-locks", "-c",
                                           "core.fsmonitor=false"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        try {
            CommandResult result = runner_.run("/usr/bin/git", arguments, environment);
            if (result.status != 0) return std::nullopt;
            return boundedText(unicode::trimmedWhitespace(result.stdout), SIZE_MAX, kGitOutputBytes);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };

    boost::json::object observed{
        {"kind", "observation"},
        {"observed_at", continuityTimestamp()},
        {"reason", reason},
        {"repository", repository.string()},
        {"working_directory", scope.string()},
    };
    const std::pair<std::string_view, std::vector<std::string>> commands[] = {
        {"worktree", {"rev-parse", "--show-toplevel"}},
        {"git_common_dir", {"rev-parse", "--path-format=absolute", "--git-common-dir"}},
        {"branch", {"branch", "--show-current"}},
        {"head", {"rev-parse", "HEAD"}},
        {"status", {"status", "--short"}},
        {"diff", {"diff", "--stat"}},
    };
    // The six are independent reads; run side by side they cost about one git start, which is
    // most of a hook event's time. Only the process runner is known to be safe from several
    // threads; any other runner is called in order.
    std::vector<std::future<std::optional<std::string>>> outputs;
    const bool sideBySide = dynamic_cast<ProcessRunner*>(&runner_) != nullptr;
    for (const auto& entry : commands)
        outputs.push_back(std::async(sideBySide ? std::launch::async : std::launch::deferred, git, entry.second));
    for (std::size_t i = 0; i < std::size(commands); ++i)
        if (auto value = outputs[i].get()) observed[commands[i].first] = *value;
    observed["sources"] = std::move(sources);
    return observed;
}

}  // namespace wayloft
