#pragma once
// The payload manifest ("payload.json"), the distribution state ("distribution.json") and the
// status record the distribution reports. All three use snake_case keys; an absent optional
// is left out and differs from any present value.
#include "harness/core/json_writer.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

class WayloftFileManager;

// A record that is not JSON, lacks a required key or has a value of the wrong type.
class WayloftDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using CapabilityMap = std::map<std::string, std::int64_t>;

struct WayloftPayloadFile {
    std::string path;
    std::string sha256;
    bool executable = false;

    bool operator==(const WayloftPayloadFile&) const = default;
};

struct WayloftPayloadManifest {
    std::int64_t schemaVersion = 1;
    std::string payloadVersion;
    std::string wayloftVersion;
    std::string behaviorPackVersion;
    std::string sourceRelease;
    CapabilityMap minimumCorvaneCapabilities;
    std::string engineVersion;
    std::vector<WayloftPayloadFile> files;
    std::optional<bool> legacyUpdateBridge;

    // A legacy update bridge build: the flag set, version 0.8.2 twice and exactly the
    // bridge's capability map.
    bool isLegacyUpdateBridge() const;

    bool operator==(const WayloftPayloadManifest&) const = default;
};

struct WayloftDistributionState {
    std::int64_t schemaVersion = 1;
    std::string currentVersion;
    std::optional<std::string> previousVersion;
    std::optional<std::string> adoptedShimTarget;
    std::string managedBy = "wayloft";

    bool operator==(const WayloftDistributionState&) const = default;
};

struct WayloftDistributionStatus {
    enum class Ownership { missing, managed, external };
    enum class Integrity { missing, verified, unverifiable };

    bool installed = false;
    Ownership ownership = Ownership::missing;
    std::optional<std::string> currentVersion;
    std::optional<std::string> previousVersion;
    std::optional<std::string> executable;
    std::optional<std::string> behaviorPackVersion;
    bool engineReady = false;
    bool payloadPresent = false;
    Integrity integrity = Integrity::missing;
    bool repairRequired = false;
    std::optional<std::string> issue;
    bool pathConfigured = false;
    std::optional<std::string> pathRemediation;

    bool operator==(const WayloftDistributionStatus&) const = default;
};

std::string_view toString(WayloftDistributionStatus::Ownership ownership);
std::string_view toString(WayloftDistributionStatus::Integrity integrity);

// The legacy update bridge's capability minimum: four entries, compared as a whole map.
const CapabilityMap& legacyUpdateBridgeMinimumCapabilities();

boost::json::value toJSON(const WayloftPayloadFile& file, DateStyle = DateStyle::iso8601);
boost::json::value toJSON(const WayloftPayloadManifest& manifest, DateStyle = DateStyle::iso8601);
boost::json::value toJSON(const WayloftDistributionState& state, DateStyle = DateStyle::iso8601);
boost::json::value toJSON(const WayloftDistributionStatus& status, DateStyle = DateStyle::iso8601);

// Decoders of JSON text; they throw WayloftDecodingError. Unknown keys are ignored.
WayloftPayloadManifest decodePayloadManifest(std::string_view text);
// "<directory>/payload.json" read through `fm` within the manifest cap. A file that cannot be
// read, text that is not JSON and JSON that is no object name the file and what it is.
WayloftPayloadManifest readPayloadManifest(const WayloftFileManager& fm, const std::filesystem::path& directory);
WayloftDistributionState decodeDistributionState(std::string_view text);
WayloftDistributionStatus decodeDistributionStatus(std::string_view text);

// Pretty, keys sorted at every level: the form of "payload.json" and "distribution.json".
std::string encodeStored(const boost::json::value& value);

}  // namespace wayloft
