/*
 * Settles the harness home directory, and gives standardizedPath, which makes a path absolute and
 * lexical without touching links.
 */
#include "harness/core/paths.hpp"

#include "harness/core/platform.hpp"

#include <cstdlib>

namespace wayloft {

// For example "a/b/../c/" with current directory /work becomes "/work/a/c"; "/" stays "/" because
// it has no relative part to trim.
std::filesystem::path standardizedPath(const std::filesystem::path& path) {
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::current_path() / path;
    auto normal = absolute.lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal;
}

WayloftPaths::WayloftPaths(std::optional<std::filesystem::path> home) {
    // An explicit home skips standardisation entirely, unlike WLFT_HOME.
    if (home) {
        home_ = std::move(*home);
    } else if (const char* value = std::getenv("WLFT_HOME"); value && *value) {
        home_ = standardizedPath(value);
    } else {
        home_ = platform::userHomeDirectory();
    }
}

}  // namespace wayloft
