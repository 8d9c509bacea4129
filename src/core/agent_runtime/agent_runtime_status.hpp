#pragma once
// The verdict on the runtime root, and the runtime manager's one error type.
#include <optional>
#include <stdexcept>
#include <string>

#include "core/agent_runtime/agent_runtime_manifest.hpp"

namespace corvane {

struct AgentRuntimeStatus {
    enum class Kind { ready, stale, corrupt, notInstalled };

    Kind kind = Kind::notInstalled;
    // A sentence for users; only stale and corrupt carry one.
    std::string reason;
    // Present when the manifest decoded before the check failed (always for ready).
    std::optional<AgentRuntimeManifest> manifest;

    static AgentRuntimeStatus ready(AgentRuntimeManifest manifest) { return {Kind::ready, {}, std::move(manifest)}; }
    static AgentRuntimeStatus stale(std::string reason, std::optional<AgentRuntimeManifest> manifest = std::nullopt) {
        return {Kind::stale, std::move(reason), std::move(manifest)};
    }
    static AgentRuntimeStatus corrupt(std::string reason, std::optional<AgentRuntimeManifest> manifest = std::nullopt) {
        return {Kind::corrupt, std::move(reason), std::move(manifest)};
    }
    static AgentRuntimeStatus notInstalled() { return {}; }

    bool isReady() const { return kind == Kind::ready; }
    bool operator==(const AgentRuntimeStatus&) const = default;
};

// "ready", "stale", "corrupt", "not_installed"
const char* statusName(AgentRuntimeStatus::Kind kind);

class AgentRuntimeManagerError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedArchitecture,
        downloadFailed,
        checksumMismatch,
        extractionFailed,
        installedRuntimeInvalid,
        atomicInstallFailed,
    };

    static AgentRuntimeManagerError unsupportedArchitecture(const std::string& architecture);
    static AgentRuntimeManagerError downloadFailed(const std::string& text);
    static AgentRuntimeManagerError checksumMismatch(const std::string& expected, const std::string& actual);
    static AgentRuntimeManagerError extractionFailed(const std::string& text);
    static AgentRuntimeManagerError installedRuntimeInvalid(const std::string& text);
    static AgentRuntimeManagerError atomicInstallFailed(const std::string& text);

    Kind kind() const { return kind_; }
    // The payload: the architecture, the text, or for checksumMismatch the expected digest.
    const std::string& text() const { return text_; }
    // checksumMismatch only: the digest found.
    const std::string& actual() const { return actual_; }
    // The fixed sentence, also what().
    std::string errorDescription() const { return what(); }

    bool operator==(const AgentRuntimeManagerError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && actual_ == other.actual_;
    }

private:
    AgentRuntimeManagerError(Kind kind, std::string text, std::string actual, const std::string& description)
        : std::runtime_error(description), kind_(kind), text_(std::move(text)), actual_(std::move(actual)) {}

    Kind kind_;
    std::string text_;
    std::string actual_;
};

}  // namespace corvane
