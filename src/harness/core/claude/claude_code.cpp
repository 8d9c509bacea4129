#include "harness/core/claude/claude_code.hpp"

#include "harness/core/any_json.hpp"
#include "harness/core/atomic_file.hpp"
#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/error.hpp"
#include "harness/core/graphemes.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/pack/behavior_pack.hpp"
#include "harness/core/private_files.hpp"
#include "harness/core/skills/skill_tree.hpp"
#include "harness/core/wayloft.hpp"

#include <boost/json/parse.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace wayloft {
namespace fs = std::filesystem;
namespace {

// Sorted keys make the output byte-stable for equal values, with slashes written escaped.
constexpr JSONWriteOptions kCompactSorted{.sortedKeys = true, .escapeSlashes = true};

// Requires a regular file as well as X_OK, since access would also pass a searchable folder; stat
// follows symbolic links, so a link to an executable counts.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// A plain write after making the folder: these files belong to a folder nobody else knows yet.
void writePlain(const fs::path& file, std::string_view bytes) {
    // An ofstream reports write errors only through its state, so the check comes after close; the
    // write is not atomic.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw fs::filesystem_error("cannot write file", file, std::make_error_code(std::errc::io_error));
}

// graphemes::prefix keeps at most limit characters of the compact encoding, so a long selection
// ends mid-value and the excerpt need not be valid JSON.
std::string excerpt(const AnyJSON& selection, std::size_t limit) {
    return graphemes::prefix(selection.encoded(kCompactSorted), limit);
}

// Keeps the newest count entries: with 5 entries and count 3, indexes 2 to 4 are copied; with
// fewer than count, all are.
AnyJSON lastEntries(const std::vector<AnyJSON>& entries, std::size_t count) {
    const std::size_t from = entries.size() > count ? entries.size() - count : 0;
    return AnyJSON::array(AnyJSON::Array(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end()));
}

// A missing key and a non-string value both give nothing.
std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (!member || !member->is_string()) return std::nullopt;
    return std::string(member->get_string());
}

// Uses the same depth limit as AnyJSON; parse errors and scalar top-level values both throw the
// same message.
boost::json::value parseHookInput(std::string_view input) {
    boost::json::parse_options options;
    options.max_depth = AnyJSON::kMaxDepth;
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(input, error, {}, options);
    if (error || !(value.is_object() || value.is_array()))
        throw std::runtime_error("The data couldn\u2019t be read because it isn\u2019t in the correct format.");
    return value;
}

}  // namespace

// This text opens both skill files and the SessionStart context, so a change here reaches all
// three.
const std::string_view WayloftClaudeCode::guidance =
    "Wayloft supplies local continuity. Claude Code owns this transcript and native /resume; Corvane owns the "
    "model route. Read applicable repository instructions and preserve unrelated changes. Missing governance is "
    "not a request to scaffold it. Saved notes remain history until fresh evidence confirms them. Give a concise "
    "return briefing and continue the user's interrupted task, checking actual files and tool outcomes before "
    "repeating actions.\n"
    "Use the logical session UUID in this briefing explicitly with `\"$WLFT_EXECUTABLE\" continuity briefing "
    "--session-id <uuid> --json`. Record compact advisory progress using `continuity record --session-id <uuid> "
    "--harness claude-code --kind interpretation --text <understanding> --next-action <next step> --json`. Record "
    "verification only using actual command results: `--kind verification --text <label> --command <exact "
    "command> --exit-code <actual integer> --output <bounded output>`. Never invent a successful landing after "
    "interruption. Navigator is advisory. Use `\"$WLFT_EXECUTABLE\" route status --json` or `route set "
    "--provider <id> --model <id> --json` for upstream model switching. Native /model aliases use Corvane's "
    "active route.";

namespace {
// Each skill is a front-matter block between --- lines, giving its name and description, followed
// by the guidance.
const std::string kContinuitySkill = "---\nname: continuity\ndescription: Record verified progress and advisory "
                                     "handoffs in Wayloft.\n---\n" +
                                     std::string(WayloftClaudeCode::guidance);
const std::string kNavigatorSkill =
    "---\nname: wayloft-navigator\ndescription: Keep advisory progress for Claude Code through the Wayloft "
    "continuity CLI.\n---\n" +
    std::string(WayloftClaudeCode::guidance) +
    "\nThis harness uses active-agent recordkeeping; separate-model Navigator and the OpenCode Bearings sidebar "
    "are not loaded here.";
}  // namespace

// The views read strings defined earlier in this file, so those strings are constructed before
// these views take their data and size.
const std::string_view WayloftClaudeCode::continuitySkill = kContinuitySkill;
const std::string_view WayloftClaudeCode::navigatorSkill = kNavigatorSkill;

fs::path WayloftClaudeCode::executable(const Environment& environment) {
    std::vector<fs::path> candidates;
    // With WLFT_CLAUDE_PATH present, PATH is never searched; an empty value fails isExecutableFile
    // and ends in the error below.
    if (auto chosen = environment.find("WLFT_CLAUDE_PATH"); chosen != environment.end()) {
        candidates.push_back(chosen->second);
    } else if (auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view rest = path->second;
        // PATH "/usr/bin::/opt" yields /usr/bin/claude and /opt/claude; the empty middle piece is
        // skipped instead of meaning the current folder.
        for (;;) {
            auto colon = rest.find(':');
            std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) candidates.push_back(fs::path(piece) / "claude");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Candidates are tried in order and the first executable one is returned standardized.
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) return standardizedPath(candidate);
    throw WayloftError::commandFailed("Claude Code was not found. Install claude or set WLFT_CLAUDE_PATH.");
}

Environment WayloftClaudeCode::environment(const Environment& base, const Uuid& attributionID, int port,
                                           const std::string& credential) {
    Environment environment = base;
    // The provider's credential and cloud-route variables are erased so that only the proxy token
    // set below reaches Claude Code.
    for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
                             "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
        environment.erase(name);
    const std::string model(Wayloft::activeModel);
    environment["ANTHROPIC_AUTH_TOKEN"] = credential;
    environment["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
    // Every model alias is set to the one active model, so each tier Claude Code asks for goes to
    // the same model.
    for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                             "ANTHROPIC_DEFAULT_OPUS_MODEL"})
        environment[name] = model;
    // Newline-separated headers tag each request with the client and the upper-case attribution
    // UUID.
    environment["ANTHROPIC_CUSTOM_HEADERS"] =
        "X-Corvane-Client: wayloft\nX-Corvane-Session-ID: " + attributionID.upper();
    environment["WLFT_HARNESS"] = "claude-code";
    return environment;
}

// Each embedded quote closes the quoting, adds an escaped quote and reopens it: /a'b becomes
// '/a'\''b' claude-hook.
std::string WayloftClaudeCode::hookCommand(std::string_view executable) {
    std::string quoted = "'";
    for (char c : executable) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "' claude-hook";
}

fs::path WayloftClaudeCode::projection(const WayloftPaths& paths, const std::string& executable) {
    // A random UUID in the folder name gives each call a new folder; createPrivateDirectories
    // makes it and any missing parents 0700 before anything is written.
    const fs::path root = paths.root() / "projections" /
                          ("claude-pack-" + std::string(Wayloft::behaviorPackVersion) + "-" + Uuid::random().lower());
    createPrivateDirectories(root);
    fs::create_directories(root / ".claude-plugin");
    boost::json::object plugin{{"name", "wayloft"},
                               {"version", Wayloft::version},
                               {"description", "Local Wayloft bearings and continuity"}};
    writePlain(root / ".claude-plugin" / "plugin.json", writeJSON(plugin, kCompactSorted));

    // Every event gets one group holding this single command handler with a 10-second timeout.
    boost::json::object handler{{"type", "command"}, {"command", hookCommand(executable)}, {"timeout", 10}};
    boost::json::object events;
    for (auto event : hookEvents)
        events[event] = boost::json::array{boost::json::object{{"hooks", boost::json::array{handler}}}};
    writePlain(root / "hooks" / "hooks.json", writeJSON(boost::json::object{{"hooks", events}}, kCompactSorted));

    // The navigator skill is written only with a bundled skill tree, after the copy, so it
    // replaces any copied version; the continuity folder is created anyway for the case with no
    // bundle.
    if (auto skills = WayloftBehaviorPack::bundledSkills(); skills && fs::is_directory(*skills)) {
        copySkillTree(*skills, root / "skills");
        writeFileAtomically(root / "skills" / "wayloft-navigator" / "SKILL.md", navigatorSkill);
    }
    fs::create_directories(root / "skills" / "continuity");
    writeFileAtomically(root / "skills" / "continuity" / "SKILL.md", continuitySkill);
    // Run last so the files written above are made private as well.
    files::makeTreePrivate(root);
    return root;
}

boost::json::object WayloftClaudeCode::hook(std::string_view input, const WayloftPaths& paths) {
    const boost::json::value value = parseHookInput(input);
    const auto* object = value.if_object();
    // Input that is not a non-empty object, or that carries agent_id, gets no action and no
    // record.
    if (!object || object->empty() || object->contains("agent_id")) return {};
    const auto sessionText = textMember(*object, "session_id");
    const auto cwd = textMember(*object, "cwd");
    const auto event = textMember(*object, "hook_event_name");
    // A session_id that does not parse as a UUID gives {} like a missing one.
    const auto session = sessionText ? Uuid::parse(*sessionText) : std::nullopt;
    if (!session || !cwd || !event) return {};
    // Event names outside hookEvents are ignored.
    if (std::find(hookEvents.begin(), hookEvents.end(), *event) == hookEvents.end()) return {};

    ProcessRunner runner;
    const WayloftContinuityStore store(paths, runner);
    // Only a SessionStart whose source is "startup" is passed as known to be new.
    const bool knownNew = *event == "SessionStart" && textMember(*object, "source") == "startup";
    const ContinuityBriefing briefing =
        store.enter(*session, *cwd, WayloftHarness::claudeCode, *sessionText, "claude-" + *event, knownNew);
    if (*event == "UserPromptSubmit") {
        // Empty prompts are not recorded; longer ones are cut to kPromptCharacters characters.
        if (auto prompt = textMember(*object, "prompt"); prompt && !prompt->empty()) {
            ContinuityRecordRequest request;
            request.kind = ContinuityRecordKind::intent;
            request.harness = WayloftHarness::claudeCode;
            request.harnessSessionID = *sessionText;
            request.text = graphemes::prefix(*prompt, kPromptCharacters);
            store.record(*session, request);
        }
    }
    // Events other than SessionStart return {} after recording.
    if (*event != "SessionStart") return {};

    const std::string badge =
        briefing.threadProvenance ? briefing.threadProvenance->badge() : "Claude Code \u00b7 origin unknown";
    std::string context(guidance);
    context += "\nWayloft logical session: " + session->lower();
    context += "\nBriefing excerpts (use continuity briefing for full records):\n";
    // Each section is capped separately: 1500 characters of the last three intents, 1500 of the
    // last three notes, 2500 for the current observation and 1000 for the last two evidence items,
    // 6500 in all besides the fixed text.
    context += "Human intent: " + excerpt(lastEntries(briefing.intent, 3), 1500);
    context += "\nAdvisory history: " + excerpt(lastEntries(briefing.navigator, 3), 1500);
    context += "\nCurrent observation: " + excerpt(briefing.current.value_or(AnyJSON::null()), 2500);
    context += "\nRecent evidence: " + excerpt(lastEntries(briefing.evidence, 2), 1000);
    return {
        {"systemMessage", "[CC] " + badge + " \u00b7 Running: Wayloft \u00b7 Claude Code"},
        {"hookSpecificOutput", boost::json::object{{"hookEventName", *event}, {"additionalContext", context}}},
    };
}

}  // namespace wayloft
