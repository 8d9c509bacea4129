#pragma once
// Continuity for Claude Code: finding `claude`, its environment through the local proxy, a
// plug-in folder whose hooks call `wlft claude-hook`, and the hook handler itself.
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wayloft {

struct WayloftClaudeCode {
    WayloftClaudeCode() = delete;

    static constexpr std::array<std::string_view, 6> hookEvents{"SessionStart", "UserPromptSubmit", "PostToolUse",
                                                                 "PreCompact",   "Stop",             "SessionEnd"};
    // Prompts are recorded as intent up to this many characters.
    static constexpr std::size_t kPromptCharacters = 4000;
    // Hook input beyond this is refused unread.
    static constexpr std::size_t kMaximumHookInputBytes = 64u << 20;

    static const std::string_view guidance;
    static const std::string_view continuitySkill;
    static const std::string_view navigatorSkill;

    // WLFT_CLAUDE_PATH when the key is present (the only candidate, even when empty), else
    // "claude" in each non-empty piece of PATH: the first executable regular file.
    static std::filesystem::path executable(const Environment& environment);
    // `base` without Anthropic's own credentials and cloud switches, pointed at the proxy.
    static Environment environment(const Environment& base, const Uuid& attributionID, int port,
                                   const std::string& credential);
    // A new "projections/claude-pack-9-<uuid>" with the plug-in manifest, the hooks and the
    // skills. Throws the file system's errors and the missing resource bundle's.
    static std::filesystem::path projection(const WayloftPaths& paths, const std::string& executable);
    // "'<path>' claude-hook", single quotes inside the path written as '\''.
    static std::string hookCommand(std::string_view executable);
    // The answer to one hook call; {} for input it does not act on. Throws on input that is
    // not JSON, or is a scalar, and on the continuity store's errors.
    static boost::json::object hook(std::string_view input, const WayloftPaths& paths);
};

}  // namespace wayloft
