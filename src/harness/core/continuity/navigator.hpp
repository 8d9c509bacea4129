#pragma once
// The navigator settings ("navigator.json" in the harness configuration folder) and the
// command line's doors to one continuity session.
#include "harness/core/any_json.hpp"
#include "harness/core/continuity/harness.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

struct NavigatorConfiguration {
    static constexpr std::string_view kValidationMessage =
        "Navigator requires active or model mode, provider/model in model mode, and 128\u201316384 output tokens";

    std::int64_t schemaVersion = 1;
    std::string mode = "active";
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::int64_t maxOutputTokens = 2048;

    static std::filesystem::path file(const WayloftPaths& paths);
    // No file gives the defaults (unvalidated, nothing written); otherwise the decoded and
    // validated settings. Decoding failures throw std::invalid_argument.
    static NavigatorConfiguration load(const WayloftPaths& paths);
    // Validates, then replaces the file atomically with mode 0600.
    void save(const WayloftPaths& paths) const;
    void validate() const;

    bool operator==(const NavigatorConfiguration&) const = default;
};

// Compact keys; "provider" and "model" only when present.
boost::json::value toJSON(const NavigatorConfiguration& configuration);
NavigatorConfiguration decodeNavigatorConfiguration(const boost::json::value& value);

struct BearingsSession {
    BearingsSession() = delete;
    static std::filesystem::path directory(const WayloftPaths& paths, const Uuid& id);
    static Uuid resolve(const WayloftPaths& paths, const std::filesystem::path& repository,
                        const std::optional<std::string>& engineID, bool latest, bool fork,
                        std::string* notice = nullptr);
    static AnyJSON read(const WayloftPaths& paths, const Uuid& id);
};

}  // namespace wayloft
