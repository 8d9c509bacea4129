#pragma once
// Continuity for Zaz: finding a usable `zaz`, a feature folder it validates and loads from its
// global features, and the environment it is started with.
#include "harness/core/any_json.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wayloft {

struct ZazRuntime {
    std::string executable;
    std::string version;
    bool compatible = false;

    bool operator==(const ZazRuntime&) const = default;
};

struct ZazFeatureProjection {
    std::string root;
    std::string feature;
    std::string behaviorPackVersion;
    std::optional<std::string> activeLink;

    bool operator==(const ZazFeatureProjection&) const = default;
};

struct ZazDoctorReport {
    std::optional<ZazRuntime> runtime;
    std::optional<ZazFeatureProjection> projection;
    bool featureValid = false;
    std::optional<AnyJSON> validation;
    bool ready = false;

    bool operator==(const ZazDoctorReport&) const = default;
};

struct ZazLaunchConfiguration {
    ZazRuntime runtime;
    Uuid sessionID;
    ZazFeatureProjection projection;
    Environment environment;
};

boost::json::value toJSON(const ZazRuntime& runtime);
boost::json::value toJSON(const ZazFeatureProjection& projection);
// Absent parts are left out.
boost::json::value toJSON(const ZazDoctorReport& report);

class WayloftZazManager {
public:
    static constexpr std::array<std::int64_t, 3> minimumVersion{0, 14, 0};
    static constexpr std::string_view featureID = "wayloft-continuity";
    static const std::string_view prompt;
    static const std::string_view skill;

    // Where the behaviour pack's skills are; nothing when there are none.
    using BundledSkills = std::function<std::optional<std::filesystem::path>()>;

    // `runner` must outlive the manager. Without a source the skills come from the core
    // resource bundle, looked up when a projection is made.
    WayloftZazManager(WayloftPaths paths, CommandRunning& runner, BundledSkills bundledSkills = nullptr);

    // WLFT_ZAZ_PATH when set and not empty, else "zaz" in each non-empty piece of PATH: the
    // first executable that reports a version, compatible or not. Never throws.
    std::optional<ZazRuntime> discover(const Environment& environment) const;
    // At least 0.14.0 by its first three dot-separated integers, before any "+".
    static bool isCompatible(std::string_view version);
    // A new "projections/zaz-pack-9-<uuid>/features/wayloft-continuity". Throws file errors.
    ZazFeatureProjection makeProjection(const Uuid& sessionID, const std::string& executable) const;
    // Zaz's own validator over the projection; throws only when it cannot be run.
    std::pair<bool, std::optional<AnyJSON>> validate(const ZazRuntime& runtime, const ZazFeatureProjection& projection,
                                                     const Environment& environment) const;
    // Points "<home>/.zaz/global/features/wayloft-continuity" at the feature, replacing only
    // what an earlier projection left there.
    ZazFeatureProjection activate(ZazFeatureProjection projection) const;
    ZazLaunchConfiguration prepareLaunch(const Environment& base, const Uuid& sessionID,
                                         const std::filesystem::path& repository, const std::string& executable) const;
    ZazDoctorReport doctor(const Environment& base, const Uuid& sessionID, const std::string& executable) const;
    // "<home>/.zaz/global/features/wayloft-continuity", the link `activate` points at a projection.
    static std::filesystem::path featureLink(const WayloftPaths& paths);

private:

    WayloftPaths paths_;
    CommandRunning& runner_;
    BundledSkills bundledSkills_;
};

}  // namespace wayloft
