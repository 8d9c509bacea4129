#pragma once
// "corvane-runtime.json": what an install put into the runtime root.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/format/dates.hpp"

namespace corvane {

struct AgentRuntimeManifest {
    static constexpr std::int64_t currentSchema = 2;
    static constexpr const char* fileName = "corvane-runtime.json";

    std::int64_t schema = currentSchema;
    std::string engine;
    std::string engineVersion;
    std::string architecture;
    std::string archiveSHA256;
    std::string executableSHA256;
    dates::TimePoint installedAt;

    bool operator==(const AgentRuntimeManifest&) const = default;

    // Pretty-printed with sorted keys, the date in whole seconds with "Z".
    std::string encoded() const;
    // The compact, sorted form.
    std::string compactJSON() const;
    // All seven keys with their types; a date with a fraction of a second does not decode.
    // Extra keys are ignored. nullopt when anything is off.
    static std::optional<AgentRuntimeManifest> decode(std::string_view bytes);
};

}  // namespace corvane
