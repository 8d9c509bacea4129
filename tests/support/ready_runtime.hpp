#pragma once
// A managed engine runtime that the agent launcher takes as ready: the given engine file and a
// manifest naming the pinned release of this build, with the engine's digest.
#include <filesystem>
#include <string>

namespace corvane::testing {

void installReadyRuntime(const std::filesystem::path& home, const std::string& engine);

}  // namespace corvane::testing
