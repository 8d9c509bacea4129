#pragma once
// A disk that fills up, for tests of writers under a full disk.
#include <filesystem>
#include <string>

namespace corvane::testing {

// In a forked child only: enters a private user and mount namespace and mounts a tmpfs of
// `size` ("256k") on `folder`, which goes with the child. False where namespaces are not allowed.
bool mountSmallTmpfs(const std::filesystem::path& folder, const std::string& size = "256k");

}  // namespace corvane::testing
