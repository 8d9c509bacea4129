#pragma once
// The shared versioned runtime: one copy of the command line per version under
// "~/.corvane/cli/<version>/corvane", and the stable link "~/.corvane/bin/corvane" that
// other tools run. The operations both `runtime` commands use.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli::SharedRuntime {

// A child that has not exited by then is killed and gives nothing: a hung runtime would
// otherwise hold runtime.lock for every later activation.
inline constexpr int childTimeoutSeconds = 60;

// The running program's version.
std::string version();
// "~/.corvane"
std::filesystem::path homeDirectory();
// "~/.corvane/cli/<version>/corvane"
std::filesystem::path payload();
// "~/.corvane/bin/corvane"
std::filesystem::path stableLink();

// The executable's standard output when it exits with status 0 (invalid UTF-8 replaced);
// nothing when it cannot start, fails or hangs. Its standard error is discarded.
std::optional<std::string> run(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
// What `<executable> --version` prints, trimmed.
std::optional<std::string> executableVersion(const std::filesystem::path& executable);
// Whether `<executable> capabilities --json` offers the contracts this system needs.
bool compatible(const std::filesystem::path& executable);
// The same check on a capabilities answer: an object of integers with route_control,
// active_model_aliasing, request_attribution and session_storage all above 0.
bool compatibleCapabilities(std::string_view answer);
// Lower-case hex SHA-256 of the file; nothing when it cannot be read.
std::optional<std::string> sha256(const std::filesystem::path& file);
// Refuses downgrades: 1.21.0 is newer than 1.20.0, 1.20.0 than 1.20; identical texts are
// not newer; 1.20.0-beta and 1.20.0 are each newer than the other.
bool newer(std::string_view candidate, std::string_view reference);
// rename(2); throws ValidationError "Atomic runtime activation failed: errno <n>".
void atomicReplace(const std::filesystem::path& source, const std::filesystem::path& destination);
// Points the stable link at `copy`: a link made under a staging name, renamed over it.
// Throws as atomicReplace does, or the file error of making the link.
void pointStableLinkAt(const std::filesystem::path& copy);
// The copy under "~/.corvane/cli/<version>/corvane" that reports the newest version among the
// compatible ones; none when no compatible copy is installed.
std::optional<std::filesystem::path> newestCompatibleCopy();

}  // namespace corvane::cli::SharedRuntime
