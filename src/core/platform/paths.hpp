#pragma once
// Where things live. One helper serves every place that reads XDG_CONFIG_HOME.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvane {

using EnvironmentMap = std::map<std::string, std::string>;

// The process environment as a map (read once per call).
EnvironmentMap processEnvironment();

}  // namespace corvane

namespace corvane::paths {

std::optional<std::string> environment(const char* name);
// $HOME, else the password database.
std::filesystem::path homeDirectory();
// XDG_CONFIG_HOME trimmed, a leading "~" expanded; empty or relative counts as unset.
std::optional<std::filesystem::path> xdgConfigHome();
// $XDG_CONFIG_HOME/corvane or ~/.config/corvane
std::filesystem::path configDirectory();
// The same two rules over a given environment and home (for a caller that hands both in).
std::optional<std::filesystem::path> xdgConfigHome(const EnvironmentMap& environment,
                                                   const std::filesystem::path& home);
std::filesystem::path configDirectory(const EnvironmentMap& environment, const std::filesystem::path& home);
// ${XDG_DATA_HOME:-~/.local/share}/Corvane (same rule for XDG_DATA_HOME as for XDG_CONFIG_HOME)
std::filesystem::path applicationSupportDirectory();
// ~/Library/Preferences
std::filesystem::path preferencesDirectory();
// ~/.corvane
std::filesystem::path homeRuntimeDirectory();
// /proc/self/exe
std::filesystem::path currentExecutable();
// "~/x" -> home/x
std::filesystem::path expandTilde(const std::string& path);

}  // namespace corvane::paths
