#pragma once
// What the input/output log keeps and for how long. The companion application writes
// "settings.json"; we only read it, afresh for every exchange.
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/format/dates.hpp"

namespace corvane {

enum class InputOutputLoggingRetention {
    twentyFourHoursDefault,
    untilQuit,
    thirtyMinutes,
    oneHour,
    twoHours,
    sixHours,
    twelveHours,
    twentyFourHoursMaximum,
    sevenDays,
    thirtyDays,
};

namespace retention {
std::span<const InputOutputLoggingRetention> allCases();
std::string_view rawValue(InputOutputLoggingRetention retention);
std::optional<InputOutputLoggingRetention> fromRawValue(std::string_view text);
// Absent for untilQuit, which has no expiry instant.
std::optional<double> durationSeconds(InputOutputLoggingRetention retention);
std::optional<dates::TimePoint> expirationDate(InputOutputLoggingRetention retention, dates::TimePoint from);
}  // namespace retention

struct InputOutputLoggingPreferences {
    bool enabled = false;
    bool recordInputs = false;
    bool recordOutputs = false;
    bool cliEnabled = false;
    InputOutputLoggingRetention retention = InputOutputLoggingRetention::twentyFourHoursDefault;
    bool externalStorageEnabled = false;
    std::optional<std::string> externalStoragePath;

    bool operator==(const InputOutputLoggingPreferences&) const = default;

    // Whether an exchange of a proxy run by `source` is logged at all.
    bool isEffective(std::string_view source) const;
};

class InputOutputLoggingPreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InputOutputLoggingPreferencesStore {
public:
    static constexpr std::string_view folderName = "input-output-logging";
    static constexpr std::string_view fileName = "settings.json";
    // A settings file is a few hundred bytes; anything far larger is not ours.
    static constexpr std::size_t maximumFileBytes = 1024 * 1024;

    explicit InputOutputLoggingPreferencesStore(std::filesystem::path url) : url_(std::move(url)) {}

    // $XDG_CONFIG_HOME/corvane/input-output-logging/settings.json when that variable is usable,
    // otherwise the same folder under Application Support.
    static std::filesystem::path defaultURL();

    const std::filesystem::path& url() const { return url_; }

    // A missing file gives the defaults (logging off). Throws InputOutputLoggingPreferencesError
    // when the file cannot be read or is not valid settings; nothing is repaired.
    InputOutputLoggingPreferences load() const;
    // Pretty JSON with sorted keys, written atomically (0600 in a 0700 folder).
    void save(const InputOutputLoggingPreferences& preferences) const;

private:
    std::filesystem::path url_;
};

}  // namespace corvane
