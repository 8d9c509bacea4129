#pragma once
// The update feed, its releases and the status a check reports. The feed and its releases
// use snake_case keys exactly; unknown keys are ignored.
#include "harness/core/distribution/distribution_records.hpp"
#include "harness/core/json_writer.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

struct WayloftUpdateRelease {
    std::string version;
    std::string sourceRelease;
    std::string url;
    std::int64_t length = 0;
    std::string sha256;
    std::string edSignature;
    std::string minimumMacOS;
    CapabilityMap minimumCorvaneCapabilities;

    bool operator==(const WayloftUpdateRelease&) const = default;
};

struct WayloftUpdateFeed {
    std::int64_t schemaVersion = 1;
    std::string channel;
    std::string latest;
    std::vector<WayloftUpdateRelease> releases;

    bool operator==(const WayloftUpdateFeed&) const = default;
};

struct WayloftUpdateStatus {
    enum class State { updateAvailable, upToDate, ahead, incompatible };

    State state = State::upToDate;
    std::string installedVersion;
    std::string latestVersion;
    WayloftDistributionStatus::Ownership ownership = WayloftDistributionStatus::Ownership::missing;
    bool updateAvailable = false;
    bool compatible = false;
    std::string feedURL;

    bool operator==(const WayloftUpdateStatus&) const = default;
};

std::string_view toString(WayloftUpdateStatus::State state);

boost::json::value toJSON(const WayloftUpdateRelease& release, DateStyle = DateStyle::iso8601);
boost::json::value toJSON(const WayloftUpdateFeed& feed, DateStyle = DateStyle::iso8601);
boost::json::value toJSON(const WayloftUpdateStatus& status, DateStyle = DateStyle::iso8601);

// Throw WayloftDecodingError: not JSON, a required key missing, a value of the wrong type, a
// "url" that is no URL reference.
WayloftUpdateFeed decodeUpdateFeed(std::string_view text);
WayloftUpdateStatus decodeUpdateStatus(std::string_view text);

// URL texts as the update reads them (Boost.URL).
namespace update_url {
// The scheme in lower case; nothing when the text is no absolute URL.
std::optional<std::string> scheme(std::string_view text);
// A feed is read only over https or from a file.
bool isFeedURL(std::string_view text);
// The local path of a "file" URL (scheme in any case, host empty or "localhost", percent
// escapes decoded); nothing for any other text.
std::optional<std::filesystem::path> filePath(std::string_view text);
}  // namespace update_url

}  // namespace wayloft
