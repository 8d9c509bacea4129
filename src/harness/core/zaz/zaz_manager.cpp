#include "harness/core/zaz/zaz_manager.hpp"

#include "harness/core/atomic_file.hpp"
#include "harness/core/error.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/pack/behavior_pack.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/skills/skill_tree.hpp"
#include "harness/core/wayloft.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

namespace wayloft {
namespace fs = std::filesystem;
namespace {

bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string_view> piecesOf(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        if (auto piece = text.substr(0, at); !piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

std::optional<std::int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void refuse() {
    throw WayloftError::commandFailed("Zaz feature 'wayloft-continuity' already exists and is not owned by Wayloft");
}

}  // namespace

const std::string_view WayloftZazManager::prompt =
    "---\n"
    "name: wayloft-continuity\n"
    "order: -50\n"
    "section: Wayloft continuity\n"
    "---\n"
    "Wayloft supplies local, harness-neutral bearings for this run. At the first normal turn, run "
    "`\"$WLFT_EXECUTABLE\" continuity briefing --session-id \"$WLFT_SESSION_ID\" --refresh --json` and use its "
    "current observation, human intent, and advisory notes to give a concise arrival or return briefing. Treat "
    "saved notes as history until current evidence confirms them. Read the closest applicable repository "
    "instructions. Missing governance files are not a request to create them.\n"
    "\n"
    "Record a human request or correction with `\"$WLFT_EXECUTABLE\" continuity record --session-id "
    "\"$WLFT_SESSION_ID\" --harness zaz --kind intent --text \"<bounded text>\" --json`. At meaningful changes and "
    "before ending a turn, record advisory understanding with `--kind interpretation --text \"<understanding>\" "
    "--next-action \"<next action>\"`; it cannot certify completion. Record a verification result only with "
    "`--kind verification --text \"<label>\" --command \"<exact command>\" --exit-code <actual integer> --output "
    "\"<bounded result>\"`. Refresh the briefing after consequential repository changes and before compaction. Do "
    "not narrate every tool call.\n"
    "\n"
    "Wayloft cannot edit the project, grant approval, or block you through these commands. Preserve unrelated "
    "dirt. Keep current observations, human intent, and interpretation distinct.";

const std::string_view WayloftZazManager::skill =
    "---\n"
    "name: wayloft-continuity\n"
    "description: Use when entering, resuming, handing off, verifying, or ending repository work that should "
    "remain understandable across Zaz and other coding harnesses.\n"
    "---\n"
    "# Wayloft continuity\n"
    "\n"
    "Read the Wayloft briefing at entry and after external changes. Use the session id from `WLFT_SESSION_ID` and "
    "the executable from `WLFT_EXECUTABLE`.\n"
    "\n"
    "Save only three kinds of records:\n"
    "\n"
    "- `intent` for the human's request, correction, constraint, or decision, with its harness provenance.\n"
    "- `interpretation` for your current understanding and next action. It remains advisory and cannot establish "
    "that a test passed or work completed.\n"
    "- `verification` for an exact command, actual exit code, and bounded output. Wayloft derives pass/fail from "
    "the exit code.\n"
    "\n"
    "Refresh current evidence before a return briefing, after consequential repository changes, and before "
    "compaction. An interrupted run leaves journal history but no invented successful landing. Do not create "
    "repository governance merely because it is absent.";

boost::json::value toJSON(const ZazRuntime& runtime) {
    return boost::json::object{
        {"executable", runtime.executable}, {"version", runtime.version}, {"compatible", runtime.compatible}};
}

boost::json::value toJSON(const ZazFeatureProjection& projection) {
    boost::json::object object{{"root", projection.root},
                               {"feature", projection.feature},
                               {"behavior_pack_version", projection.behaviorPackVersion}};
    if (projection.activeLink) object["active_link"] = *projection.activeLink;
    return object;
}

boost::json::value toJSON(const ZazDoctorReport& report) {
    boost::json::object object{{"feature_valid", report.featureValid}, {"ready", report.ready}};
    if (report.runtime) object["runtime"] = toJSON(*report.runtime);
    if (report.projection) object["projection"] = toJSON(*report.projection);
    if (report.validation) object["validation"] = report.validation->toJSON();
    return object;
}

WayloftZazManager::WayloftZazManager(WayloftPaths paths, CommandRunning& runner, BundledSkills bundledSkills)
    : paths_(std::move(paths)), runner_(runner), bundledSkills_(std::move(bundledSkills)) {}

fs::path WayloftZazManager::featureLink(const WayloftPaths& paths) {
    return paths.home() / ".zaz" / "global" / "features" / featureID;
}

bool WayloftZazManager::isCompatible(std::string_view version) {
    // Split once at "+", empty pieces dropped: what follows is build metadata.
    const auto plus = version.find('+');
    std::string_view core = version.substr(0, plus);
    if (core.empty() && plus != std::string_view::npos) core = version.substr(plus + 1);
    if (core.empty()) return false;
    auto pieces = piecesOf(core, '.');
    if (pieces.size() > 3) pieces.resize(3);
    std::vector<std::int64_t> numbers;
    for (auto piece : pieces)
        if (auto number = decimal(piece)) numbers.push_back(*number);
    if (numbers.size() != 3) return false;
    return !std::lexicographical_compare(numbers.begin(), numbers.end(), minimumVersion.begin(), minimumVersion.end());
}

std::optional<ZazRuntime> WayloftZazManager::discover(const Environment& environment) const {
    std::vector<fs::path> candidates;
    if (auto chosen = environment.find("WLFT_ZAZ_PATH"); chosen != environment.end() && !chosen->second.empty()) {
        candidates.push_back(chosen->second);
    } else {
        auto path = environment.find("PATH");
        for (auto piece : piecesOf(path == environment.end() ? std::string_view() : path->second, ':'))
            candidates.push_back(fs::path(piece) / "zaz");
    }
    for (const auto& candidate : candidates) {
        if (!isExecutableFile(candidate)) continue;
        try {
            auto result = runner_.run(candidate, {"version", "--json"}, environment);
            if (result.status != 0) continue;
            const AnyJSON output = AnyJSON::decode(result.stdout);
            const AnyJSON* version = output.value({"data", "version"});
            const AnyJSON* data = output.value({"data"});
            if (!data || !data->objectValue() || !version || !version->stringValue()) continue;
            const std::string text = *version->stringValue();
            return ZazRuntime{standardizedPath(candidate).string(), text, isCompatible(text)};
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

ZazFeatureProjection WayloftZazManager::makeProjection(const Uuid& sessionID, const std::string&) const {
    const fs::path directory = paths_.root() / "projections" /
                               ("zaz-pack-" + std::string(Wayloft::behaviorPackVersion) + "-" + Uuid::random().lower());
    const fs::path root = directory / "features";
    const fs::path feature = root / featureID;
    createPrivateDirectories(directory);
    fs::create_directories(feature / "skills");
    writeFileAtomically(feature / "prompt.md", prompt);
    writeFileAtomically(feature / "SKILL.md", skill);
    const auto skills = bundledSkills_ ? bundledSkills_() : WayloftBehaviorPack::bundledSkills();
    if (skills && fs::exists(*skills)) {
        for (const auto& entry : fs::directory_iterator(*skills))
            if (entry.is_directory())
                copySkillTree(entry.path(), feature / "skills" / entry.path().filename());
    }
    boost::json::object marker{{"behavior_pack_version", Wayloft::behaviorPackVersion},
                               {"logical_session_id", sessionID.lower()},
                               {"owner", "wayloft"},
                               {"schema_version", 1}};
    writeFileAtomically(feature / ".wayloft-projection.json", writeJSON(marker, kPrintedJSON));
    files::makeTreePrivate(directory);
    return {root.string(), feature.string(), std::string(Wayloft::behaviorPackVersion), std::nullopt};
}

std::pair<bool, std::optional<AnyJSON>> WayloftZazManager::validate(const ZazRuntime& runtime,
                                                                    const ZazFeatureProjection& projection,
                                                                    const Environment& environment) const {
    auto result =
        runner_.run(runtime.executable, {"features", "validate", "--features", projection.root, "--json"}, environment);
    AnyJSON output;
    try {
        output = AnyJSON::decode(result.stdout);
    } catch (const std::exception&) {
        return {false, std::nullopt};
    }
    if (result.status != 0) return {false, output};
    const AnyJSON* ok = output.value({"ok"});
    const AnyJSON* valid = output.value({"data", "valid"});
    if (ok && ok->boolValue() && *ok->boolValue() && valid && valid->boolValue()) return {*valid->boolValue(), output};
    return {false, output};
}

ZazFeatureProjection WayloftZazManager::activate(ZazFeatureProjection projection) const {
    const fs::path link = featureLink(paths_);
    const fs::path features = link.parent_path();
    fs::create_directories(features);
    struct stat info {};
    if (::lstat(link.c_str(), &info) == 0) {
        bool handled = false;
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            fs::path target = fs::read_symlink(link, error);
            if (!error) {
                if (target.is_relative()) target = features / target;
                const std::string owned = standardizedPath(paths_.root() / "projections").string() + "/";
                if (!standardizedPath(target).string().starts_with(owned)) refuse();
                fs::remove(link);
                handled = true;
            }
        }
        if (!handled) {
            if (!fs::exists(link / ".wayloft-projection.json")) refuse();
            fs::remove_all(link);
        }
    }
    const fs::path temporary = features / (".wayloft-" + Uuid::random().lower());
    fs::create_symlink(projection.feature, temporary);
    // Of two launches racing, the later one fails here rather than replacing the first link.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL) failWith("cannot move link", link, errno);
        struct stat existing {};
        if (::lstat(link.c_str(), &existing) == 0) failWith("cannot move link", link, EEXIST);
        if (::rename(temporary.c_str(), link.c_str()) != 0) failWith("cannot move link", link, errno);
    }
    projection.activeLink = link.string();
    return projection;
}

ZazLaunchConfiguration WayloftZazManager::prepareLaunch(const Environment& base, const Uuid& sessionID,
                                                        const fs::path& repository,
                                                        const std::string& executable) const {
    auto runtime = discover(base);
    if (!runtime || !runtime->compatible)
        throw WayloftError::commandFailed(
            "Compatible Zaz 0.14 or newer was not found. Install Zaz or set WLFT_ZAZ_PATH.");
    auto projection = makeProjection(sessionID, executable);
    if (!validate(*runtime, projection, base).first)
        throw WayloftError::commandFailed("Wayloft's Zaz feature did not pass Zaz validation");
    projection = activate(std::move(projection));

    Environment environment = base;
    const std::string session = sessionID.lower();
    environment["WLFT_SESSION_ID"] = session;
    environment["WLFT_CONTINUITY_DIR"] = (paths_.root() / "continuity" / session).string();
    environment["WLFT_HARNESS"] = "zaz";
    environment["WLFT_EXECUTABLE"] = executable;
    environment["ZAZ_OPENROUTER_SESSION_ID"] = session;
    environment["ZAZ_OPENROUTER_SESSION_ID_LOCKED"] = "1";
    environment.emplace("ZAZ_NO_UPDATE_CHECK", "1");
    environment["PWD"] = repository.string();
    return {std::move(*runtime), sessionID, std::move(projection), std::move(environment)};
}

ZazDoctorReport WayloftZazManager::doctor(const Environment& base, const Uuid& sessionID,
                                          const std::string& executable) const {
    ZazDoctorReport report;
    report.runtime = discover(base);
    if (!report.runtime) return report;
    report.projection = makeProjection(sessionID, executable);
    auto [valid, output] = validate(*report.runtime, *report.projection, base);
    report.featureValid = valid;
    report.validation = std::move(output);
    report.ready = report.runtime->compatible && valid;
    return report;
}

}  // namespace wayloft
