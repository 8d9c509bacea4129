#include "harness/core/pack/resource_bundle.hpp"

#include "harness/core/error.hpp"
#include "harness/core/platform.hpp"

#include <string>

namespace wayloft {
namespace {

// The main bundle's resource directory, the code's own bundle and the main bundle's
// directory are one and the same for a stand-alone executable: the folder that holds it.
std::vector<std::filesystem::path> moduleCandidates() {
    std::vector<std::filesystem::path> candidates;
    if (auto executable = platform::mainExecutable()) {
        std::error_code ignored;
        auto resolved = std::filesystem::weakly_canonical(*executable, ignored);
        const auto& program = resolved.empty() ? *executable : resolved;
        candidates.push_back(program.parent_path());
    }
    return candidates;
}

}  // namespace

ResourceBundle ResourceBundle::find(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        auto bundle = candidate / name;
        std::error_code ignored;
        if (std::filesystem::is_directory(bundle, ignored)) return ResourceBundle(std::move(bundle));
    }
    throw WayloftError::commandFailed("unable to find bundle named Wayloft_WayloftCore");
}

const ResourceBundle& ResourceBundle::module() {
    // A failed lookup leaves the static uninitialised, so the next use looks again.
    static const ResourceBundle bundle = find(moduleCandidates());
    return bundle;
}

}  // namespace wayloft
