#pragma once
// The registration manager every `acp` and `agent` command builds, and the Xcode build
// they hand it.
#include <optional>
#include <string>

#include "core/config/acp_registration_manager.hpp"

namespace corvane::cli {

// Xcode's agent folder and ".corvane/bin/corvane-agent" under the home directory.
ACPRegistrationManager standardRegistrationManager();
// The selected Xcode's build: none without an installation or a build; may be empty.
std::optional<std::string> selectedXcodeBuild();

}  // namespace corvane::cli
