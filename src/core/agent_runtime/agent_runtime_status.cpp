/*
 * Gives each status kind its fixed name and builds the runtime manager's errors. Every factory
 * stores its payload in text, stores the digest found in actual for checksumMismatch only, and
 * sets a fixed user sentence as what(). Equality ignores that sentence.
 */
#include "core/agent_runtime/agent_runtime_status.hpp"

namespace corvane {

const char* statusName(AgentRuntimeStatus::Kind kind) {
    switch (kind) {
        case AgentRuntimeStatus::Kind::ready: return "ready";
        case AgentRuntimeStatus::Kind::stale: return "stale";
        case AgentRuntimeStatus::Kind::corrupt: return "corrupt";
        case AgentRuntimeStatus::Kind::notInstalled: return "not_installed";
    }
    // Reached only for a value outside the four enumerators.
    return "not_installed";
}

AgentRuntimeManagerError AgentRuntimeManagerError::unsupportedArchitecture(const std::string& architecture) {
    // The architecture is both the payload and part of the sentence.
    return {Kind::unsupportedArchitecture, architecture, {},
            "No managed OpenCode runtime is available for architecture " + architecture + "."};
}

AgentRuntimeManagerError AgentRuntimeManagerError::downloadFailed(const std::string& text) {
    return {Kind::downloadFailed, text, {}, "Could not download OpenCode: " + text};
}

AgentRuntimeManagerError AgentRuntimeManagerError::checksumMismatch(const std::string& expected,
                                                                    const std::string& actual) {
    // Here text holds the expected digest and actual holds the one computed; both are also quoted
    // in the sentence.
    return {Kind::checksumMismatch, expected, actual,
            "OpenCode archive integrity mismatch (expected " + expected + ", got " + actual + ")."};
}

AgentRuntimeManagerError AgentRuntimeManagerError::extractionFailed(const std::string& text) {
    return {Kind::extractionFailed, text, {}, "Could not extract OpenCode: " + text};
}

AgentRuntimeManagerError AgentRuntimeManagerError::installedRuntimeInvalid(const std::string& text) {
    return {Kind::installedRuntimeInvalid, text, {}, "The managed OpenCode runtime is incomplete: " + text};
}

AgentRuntimeManagerError AgentRuntimeManagerError::atomicInstallFailed(const std::string& text) {
    return {Kind::atomicInstallFailed, text, {}, "Could not activate OpenCode: " + text};
}

}  // namespace corvane
