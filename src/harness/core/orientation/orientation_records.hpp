#pragma once
// What orientation reports about a repository and the receipt of the planning files it
// created there.
#include "harness/core/date.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/uuid.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

enum class WayloftOrientationMode { quick, standard, deep };

inline constexpr WayloftOrientationMode kAllOrientationModes[] = {
    WayloftOrientationMode::quick, WayloftOrientationMode::standard, WayloftOrientationMode::deep};

std::string_view rawValue(WayloftOrientationMode mode);
// "Quick Review", "Standard Explore", "Deep Expedition".
std::string_view title(WayloftOrientationMode mode);
std::optional<WayloftOrientationMode> orientationModeFrom(std::string_view raw);

struct WayloftOrientationReport {
    std::int64_t schemaVersion = 1;
    WayloftOrientationMode mode = WayloftOrientationMode::quick;
    std::string repository;
    std::optional<std::string> gitRoot;
    std::optional<std::string> branch;
    bool dirty = false;
    std::optional<std::string> head;
    std::optional<std::string> latestCommitDate;
    std::optional<std::int64_t> daysSinceLatestCommit;
    std::vector<std::string> existingInstructions;
    std::vector<std::string> proposedFiles;

    // Absent members are left out.
    boost::json::value toJSON() const;
    // Throws std::invalid_argument for anything but the form toJSON writes.
    static WayloftOrientationReport fromJSON(const boost::json::value& value);
    // The three-line text of `wlft orient quick` (the days line only with a count).
    std::string text() const;

    bool operator==(const WayloftOrientationReport&) const = default;
};

struct WayloftOrientationReceipt {
    struct CreatedFile {
        std::string path;  // relative to the work root, "/" between components
        std::string sha256;
        bool operator==(const CreatedFile&) const = default;
    };

    std::int64_t schemaVersion = 1;
    Uuid id;
    std::string repository;
    WayloftOrientationMode mode = WayloftOrientationMode::standard;
    Date createdAt;
    std::vector<CreatedFile> createdFiles;
    std::optional<std::string> instrumentationState;

    // The receipt file keeps ISO 8601 dates; printed receipts show seconds since 2001.
    boost::json::value toJSON(DateStyle dates) const;
    // Reads the receipt file's form; throws std::invalid_argument otherwise.
    static WayloftOrientationReceipt fromJSON(const boost::json::value& value);

    bool operator==(const WayloftOrientationReceipt&) const = default;
};

}  // namespace wayloft
