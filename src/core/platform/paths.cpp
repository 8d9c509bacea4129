/*
 * Finds the home folder, the XDG base folders, the program's own folders and the running
 * executable, and copies the process environment into a map. The overloads that take an
 * EnvironmentMap and a home path find the config folder from those alone, without reading this
 * process's environment or password entry.
 */
#include "core/platform/paths.hpp"

#include "core/format/text.hpp"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace corvane {

EnvironmentMap processEnvironment() {
    EnvironmentMap map;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        // Entries without '=' are skipped, and the split is at the first '=', so "A=b=c" gives A
        // and "b=c".
        if (equals == std::string_view::npos) continue;
        map.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return map;
}

}  // namespace corvane

namespace corvane::paths {

namespace {

std::filesystem::path expandTildeWith(const std::string& path, const std::filesystem::path& home) {
    if (path == "~") return home;
    // Only "~" and "~/" are expanded: "~/x" with home /home/u gives /home/u/x, while "~user/x"
    // stays as written.
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home / path.substr(2);
    return path;
}

// An XDG base variable: trimmed, "~" expanded; empty or relative counts as unset.
std::optional<std::filesystem::path> xdgBase(const std::optional<std::string>& value,
                                             const std::filesystem::path& home) {
    if (!value) return std::nullopt;
    const std::string trimmedValue = text::trimmed(*value);
    if (trimmedValue.empty()) return std::nullopt;
    std::filesystem::path path = expandTildeWith(trimmedValue, home);
    // A value such as "cfg" or "./cfg" is relative, so it counts as unset and the fallback under
    // home is used.
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> xdgBase(const char* name) {
    return xdgBase(environment(name), homeDirectory());
}

}  // namespace

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::filesystem::path homeDirectory() {
    if (auto home = environment("HOME"); home && !home->empty()) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure, which is why the buffer starts at 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Each ERANGE doubles the buffer, 16384 to 32768 and so on, until a try at 1 MiB, after which
    // no larger buffer is tried.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && *found->pw_dir) return found->pw_dir;
    // No home at all: the root folder is the least surprising anchor.
    return "/";
}

std::optional<std::filesystem::path> xdgConfigHome() { return xdgBase("XDG_CONFIG_HOME"); }

std::filesystem::path configDirectory() {
    if (auto base = xdgConfigHome()) return *base / "corvane";
    return homeDirectory() / ".config" / "corvane";
}

std::optional<std::filesystem::path> xdgConfigHome(const EnvironmentMap& environment,
                                                   const std::filesystem::path& home) {
    const auto found = environment.find("XDG_CONFIG_HOME");
    return xdgBase(found == environment.end() ? std::nullopt : std::optional<std::string>(found->second), home);
}

std::filesystem::path configDirectory(const EnvironmentMap& environment, const std::filesystem::path& home) {
    if (auto base = xdgConfigHome(environment, home)) return *base / "corvane";
    return home / ".config" / "corvane";
}

std::filesystem::path applicationSupportDirectory() {
    // Data goes under "Corvane", while the config folder uses "corvane".
    if (auto base = xdgBase("XDG_DATA_HOME")) return *base / "Corvane";
    return homeDirectory() / ".local" / "share" / "Corvane";
}

std::filesystem::path preferencesDirectory() { return homeDirectory() / "Library" / "Preferences"; }

std::filesystem::path homeRuntimeDirectory() { return homeDirectory() / ".corvane"; }

std::filesystem::path currentExecutable() {
    std::error_code error;
    // A failed read of /proc/self/exe gives callers an empty path.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path;
}

std::filesystem::path expandTilde(const std::string& path) {
    // A path not starting with '~' is returned as is; "~user" passes this check, but
    // expandTildeWith also returns it unchanged.
    if (!path.starts_with('~')) return path;
    return expandTildeWith(path, homeDirectory());
}

}  // namespace corvane::paths
