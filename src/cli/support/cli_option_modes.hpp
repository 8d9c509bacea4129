#pragma once
// The words of --prompt-caching and --context-compaction, and what they turn into.
#include <functional>
#include <optional>
#include <string_view>

#include "core/config/context_compaction_configuration.hpp"
#include "core/config/prompt_caching_configuration.hpp"

namespace corvane::cli {

enum class CLIPromptCachingMode { automatic, observeOnly, off };
enum class CLIContextCompactionMode { automatic, on, off };

std::string_view rawValue(CLIPromptCachingMode mode);
std::string_view rawValue(CLIContextCompactionMode mode);

// Exact raw values only ("auto", "observe-only", "off" / "auto", "on", "off").
std::optional<CLIPromptCachingMode> promptCachingModeFromRawValue(std::string_view text);
std::optional<CLIContextCompactionMode> contextCompactionModeFromRawValue(std::string_view text);

// An option argument: trimmed, lower-cased, then one of the accepted spellings.
std::optional<CLIPromptCachingMode> promptCachingModeFromArgument(std::string_view text);
std::optional<CLIContextCompactionMode> contextCompactionModeFromArgument(std::string_view text);

PromptCachingConfiguration configuration(CLIPromptCachingMode mode);

// Whether the built-in compaction rules are usable, and the shared launch setting that
// "auto" follows; both are asked only when needed.
struct ContextCompactionInputs {
    std::function<bool()> featureAvailable;
    std::function<bool()> launchSettingEnabled;
};
ContextCompactionConfiguration resolveContextCompaction(CLIContextCompactionMode mode,
                                                        const ContextCompactionInputs& inputs);

// Whether the built-in compaction rules can compact anything at all.
bool compactionFeatureAvailable();
// What every proxy this command line starts asks: the built-in rules first, then the launch
// setting read at its default place (`start`, the temporary proxy of `route test`).
ContextCompactionInputs standardContextCompactionInputs();

}  // namespace corvane::cli
