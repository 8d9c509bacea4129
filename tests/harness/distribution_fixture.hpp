#pragma once
// Payload folders and installed homes for the distribution tests.
#include "harness/core/distribution/distribution_manager.hpp"

#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>
#include <map>
#include <string>

namespace wayloft::testing {

// A payload with an executable "bin/wlft" and "Resources/x.txt" (plus `extra` files), and
// its manifest as make-manifest writes it, then given `version` when that differs.
std::filesystem::path makePayload(const std::filesystem::path& folder, const std::string& version = "0.8.4",
                                  const std::map<std::string, std::string>& extra = {});

// Rewrites a payload's manifest through `change`.
void editManifest(const std::filesystem::path& payload, const std::function<void(WayloftPayloadManifest&)>& change);

// The message of what the body throws, or "(no failure)".
std::string failure(const std::function<void()>& body);

void writeFile(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644);

// What a failed run must leave alone: the four activation paths (link text or bytes and
// mode, or absence) and the names under root/versions.
struct ActivationPicture {
    std::vector<std::string> entries;
    std::vector<std::string> versions;
    bool operator==(const ActivationPicture&) const = default;
};
ActivationPicture picture(const WayloftPaths& paths);
std::ostream& operator<<(std::ostream& out, const ActivationPicture& picture);

}  // namespace wayloft::testing
