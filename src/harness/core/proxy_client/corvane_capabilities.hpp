#pragma once
// What a corvane program says it can do, and whether that is enough for this harness.
#include "harness/core/any_json.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace wayloft {

struct CorvaneCapabilities {
    std::int64_t routeControl = 0;
    std::int64_t activeModelAliasing = 0;
    std::int64_t requestAttribution = 0;
    std::int64_t sessionStorage = 0;
    std::optional<std::int64_t> independentRequest;
    std::optional<std::int64_t> routeMetadata;
    std::optional<std::int64_t> attributedUsage;

    // Null gives none; anything but an object with the four required keys, every known key
    // holding an integer, throws AnyJSONDecodingError. Other keys are ignored.
    static std::optional<CorvaneCapabilities> decode(const AnyJSON& value);
    AnyJSON encoded() const;

    // The seven names with their versions; an absent optional one counts as 0.
    std::map<std::string, std::int64_t> versionMap() const;
    bool isCompatible() const;

    bool operator==(const CorvaneCapabilities&) const = default;
};

struct CorvaneRuntime {
    std::filesystem::path url;
    std::string version;
    std::optional<CorvaneCapabilities> capabilities;

    bool operator==(const CorvaneRuntime&) const = default;
};

}  // namespace wayloft
