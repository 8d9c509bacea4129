/*
 * Holds the help texts. usageText builds the general screen from the exec and resume usages plus a
 * fixed list of other commands, and commandUsage looks a word up in kTopics. The exec and resume
 * strings are shared, so the general screen and their own topics list the same flags. An unknown
 * topic yields a pointer to `wlft help` as text, not an error.
 */
#include "harness/cli/main.hpp"

#include "harness/core/wayloft.hpp"

#include <iostream>

namespace wayloft {
namespace {

// This string is used both as the "exec" topic and, without its prefix, as a line of the general
// screen.
constexpr std::string_view kExecUsage =
    "Usage: wlft exec <prompt> [--continue] [--session <id>] [--model <provider/model>] [--agent <name>] "
    "[--format default|json] [--auto] [--profile lean|full] [--allow-unknown-images] [--dir <repo>]";
constexpr std::string_view kResumeUsage =
    "Usage: wlft resume [session-id] [--fork] [--model <provider/model>] [--agent <name>] [--auto] "
    "[--profile lean|full] [--allow-unknown-images] [--dir <repo>]";

// Both members view string literals, which lets kTopics be a constexpr array.
struct Topic {
    std::string_view word;
    std::string_view text;
};

// Entries are searched in order by exact word. "claude" and "cc" carry the same text, so either
// word finds the Claude help.
constexpr Topic kTopics[] = {
    {"exec", kExecUsage},
    {"resume", kResumeUsage},
    {"threads",
     "Usage: wlft threads [--json]\n"
     "List Wayloft-tracked threads with origin and current harness; does not resume them."},
    {"continuity",
     "Usage: wlft continuity enter|briefing|record --session-id <uuid> --harness opencode|zaz|claude-code "
     "[--harness-session <id>] [--repo <path>] [--continue] [--fork] [--kind intent|interpretation|verification "
     "--text <text> --next-action <text> --reference <evidence-id> --command <command> --exit-code <n> "
     "--output <text>] [--json]"},
    {"claude",
     "Usage: wlft claude [Claude Code options]\n"
     "       wlft claude --resume [session-id]\n"
     "       wlft claude doctor [--json]\n"
     "Uses the native Claude session store; /resume remains available."},
    {"cc",
     "Usage: wlft claude [Claude Code options]\n"
     "       wlft claude --resume [session-id]\n"
     "       wlft claude doctor [--json]\n"
     "Uses the native Claude session store; /resume remains available."},
    {"zaz",
     "Usage: wlft zaz [--continue] [--fork] [--wayloft-session <uuid>] [--dir <repo>] [Zaz code options]\n"
     "       wlft zaz doctor [--json]"},
    {"orient", "Usage: wlft orient [quick|standard|deep] [--mode quick|standard|deep] [--repo <path>] [--yes] [--json]"},
    {"doctor",
     "Usage: wlft doctor [--live] [--json]\n"
     "\n"
     "Without --live, inference is reported as unverified. --live sends a one-token completion probe."},
    {"instrumentation", "Usage: wlft instrumentation install|status|remove [--repo <path>] [--json]"},
    {"route", "Usage: wlft route status|set --provider <id> --model <id> [--json]"},
    {"telemetry", "Usage: wlft telemetry [--json]"},
    {"identity", "Usage: wlft identity [--json]"},
    {"tutor",
     "Usage: wlft tutor status|enable|disable [--advisor-model <id>] [--worker-model <id>] "
     "[--advisor-max-completion-tokens <n>] [--advisor-max-tool-calls <n>] [--worker-max-completion-tokens <n>] "
     "[--worker-max-tool-calls <n>] [--upstream-timeout-seconds <seconds>|--default-upstream-timeout] "
     "[--automatic|--required] [--worker-web|--no-worker-web] [--json]"},
    {"update", "Usage: wlft update [--check] [--adopt] [--feed <url>] [--json]"},
};

// The per-command text without its leading "Usage: ".
std::string_view withoutUsagePrefix(std::string_view text) { return text.substr(7); }

}  // namespace

std::string Main::usageText() {
    std::string text;
    text += "Wayloft by Marrowbit v";
    text += Wayloft::version;
    text += "\n\nUsage:\n";
    text += "  wlft [interactive-options]\n";
    text += "  ";
    // This drops the 7 characters of "Usage: ", so "Usage: wlft exec <prompt> ..." becomes "wlft
    // exec <prompt> ...", indented under the general heading.
    text += withoutUsagePrefix(kExecUsage);
    text += "\n  ";
    text += withoutUsagePrefix(kResumeUsage);
    text += "\n"
            "  wlft claude [Claude Code options]\n"
            "  wlft zaz [--continue] [Zaz code options]\n"
            "  wlft threads [--json]\n"
            "  wlft continuity enter|briefing|record\n"
            "  wlft setup\n"
            "  wlft orient --mode quick|standard|deep\n"
            "  wlft doctor [--json]\n"
            "  wlft route status|set\n"
            "  wlft bearings [--session-id <id>]\n"
            "  wlft config navigator [--mode active|model]\n"
            "  wlft telemetry [--json]\n"
            "  wlft tutor status|enable|disable\n"
            "  wlft update [--check]\n"
            "  wlft help\n"
            "  wlft --version\n"
            "\n"
            "Management: capabilities, distribution, session, instrumentation, identity, skills, engine";
    return text;
}

void Main::usage() { std::cout << usageText() << '\n'; }

// With no topic, the general screen is printed here and an empty string is returned, since the
// text has already gone to standard output.
std::string Main::commandUsage(std::optional<std::string_view> topic) {
    if (!topic) {
        usage();
        return {};
    }
    // The match is exact and case-sensitive, and the first matching entry wins.
    for (const auto& entry : kTopics)
        if (entry.word == *topic) return std::string(entry.text);
    // The tutor command uses this lookup as its usage error, so it depends on "tutor" being in
    // kTopics.
    return "No help topic for '" + std::string(*topic) + "'. Run `wlft help` for available commands.";
}

}  // namespace wayloft
