/*
 * Builds the standard layout: engine directory and profile directory both sit under the home
 * folder's .corvane directory.
 */
#include "core/agent_runtime/managed_agent_runtime_layout.hpp"

namespace corvane {

ManagedAgentRuntimeLayout ManagedAgentRuntimeLayout::standard(const std::filesystem::path& home) {
    return {home / ".corvane" / "runtime-opencode", home / ".corvane" / "ziroz-adava"};
}

}  // namespace corvane
