#pragma once
// Where things live. One helper serves every place that reads XDG_CONFIG_HOME.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::paths {

std::optional<std::string> environment(const char* name);
// $HOME, else the password database.
std::filesystem::path homeDirectory();
// XDG_CONFIG_HOME trimmed, a leading "~" expanded; empty or relative counts as unset.
std::optional<std::filesystem::path> xdgConfigHome();
// $XDG_CONFIG_HOME/corvane or ~/.config/corvane
std::filesystem::path configDirectory();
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
