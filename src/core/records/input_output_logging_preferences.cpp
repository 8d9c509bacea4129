/*
 * Maps each retention choice to its stored text and its length in seconds, and loads and saves the
 * logging settings as one JSON object. Both directions go through the same table: save writes a
 * retention's text and load looks that text up again, so any retention written reads back as the
 * same value. Reads are strict: every field but the external storage path must be present and well
 * typed, or the whole load fails.
 */
#include "core/records/input_output_logging_preferences.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <sys/stat.h>

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

namespace corvane {

namespace {

struct RetentionEntry {
    InputOutputLoggingRetention value;
    std::string_view text;
    std::optional<double> seconds;
};

// Two entries share 86400 seconds but keep separate texts, so they stay distinct on disk; the
// nullopt seconds of untilQuit marks a retention without an expiry instant.
constexpr std::array<RetentionEntry, 10> retentionTable{{
    {InputOutputLoggingRetention::twentyFourHoursDefault, "twentyFourHoursDefault", 86400},
    {InputOutputLoggingRetention::untilQuit, "untilQuit", std::nullopt},
    {InputOutputLoggingRetention::thirtyMinutes, "thirtyMinutes", 1800},
    {InputOutputLoggingRetention::oneHour, "oneHour", 3600},
    {InputOutputLoggingRetention::twoHours, "twoHours", 7200},
    {InputOutputLoggingRetention::sixHours, "sixHours", 21600},
    {InputOutputLoggingRetention::twelveHours, "twelveHours", 43200},
    {InputOutputLoggingRetention::twentyFourHoursMaximum, "twentyFourHoursMaximum", 86400},
    {InputOutputLoggingRetention::sevenDays, "sevenDays", 604800},
    {InputOutputLoggingRetention::thirtyDays, "thirtyDays", 2592000},
}};

// Built at compile time from the table, so allCases lists the retentions in the table's order.
constexpr std::array<InputOutputLoggingRetention, 10> allRetentions = [] {
    std::array<InputOutputLoggingRetention, 10> cases{};
    for (std::size_t index = 0; index < retentionTable.size(); ++index) cases[index] = retentionTable[index].value;
    return cases;
}();

const RetentionEntry& entryOf(InputOutputLoggingRetention value) {
    for (const auto& entry : retentionTable)
        if (entry.value == value) return entry;
    // A value absent from the table falls back to the first entry's text and seconds.
    return retentionTable.front();
}

const std::string readFailure = "The input/output logging settings could not be read.";
const std::string decodeFailure = "The input/output logging settings are not valid.";

}  // namespace

namespace retention {

std::span<const InputOutputLoggingRetention> allCases() { return allRetentions; }

std::string_view rawValue(InputOutputLoggingRetention retention) { return entryOf(retention).text; }

// Exact, case-sensitive match; an unknown text gives none, which load turns into a decode failure.
std::optional<InputOutputLoggingRetention> fromRawValue(std::string_view text) {
    for (const auto& entry : retentionTable)
        if (entry.text == text) return entry.value;
    return std::nullopt;
}

std::optional<double> durationSeconds(InputOutputLoggingRetention retention) { return entryOf(retention).seconds; }

std::optional<dates::TimePoint> expirationDate(InputOutputLoggingRetention retention, dates::TimePoint from) {
    const auto seconds = durationSeconds(retention);
    if (!seconds) return std::nullopt;
    // The seconds are cut to whole seconds before adding: oneHour from T gives T + 3600 s, and
    // untilQuit gives none.
    return from + std::chrono::seconds(static_cast<std::int64_t>(*seconds));
}

}  // namespace retention

bool InputOutputLoggingPreferences::isEffective(std::string_view source) const {
    if (!enabled) return false;
    if (!recordInputs && !recordOutputs) return false;
    // Only proxies run by "cli" or "mcp" also need cliEnabled; any other source is logged once the
    // first two checks pass.
    if ((source == "cli" || source == "mcp") && !cliEnabled) return false;
    return true;
}

std::filesystem::path InputOutputLoggingPreferencesStore::defaultURL() {
    if (auto configHome = paths::xdgConfigHome()) return *configHome / "corvane" / folderName / fileName;
    return paths::applicationSupportDirectory() / folderName / fileName;
}

InputOutputLoggingPreferences InputOutputLoggingPreferencesStore::load() const {
    struct stat info {};
    // Only a file that is plainly absent yields the defaults; any other stat failure falls through
    // to the read, which then reports readFailure if it cannot open the file.
    if (::stat(url_.c_str(), &info) != 0 && errno == ENOENT) return {};
    // The read is capped at maximumFileBytes, so an oversized file fails as unreadable instead of
    // being parsed.
    const auto contents = files::readRegularFile(url_, maximumFileBytes);
    if (!contents) throw InputOutputLoggingPreferencesError(readFailure);
    const auto object = json::tryParseObject(*contents);
    if (!object) throw InputOutputLoggingPreferencesError(decodeFailure);
    try {
        InputOutputLoggingPreferences preferences;
        preferences.enabled = json::requiredBool(*object, "enabled");
        preferences.recordInputs = json::requiredBool(*object, "recordInputs");
        preferences.recordOutputs = json::requiredBool(*object, "recordOutputs");
        preferences.cliEnabled = json::requiredBool(*object, "cliEnabled");
        const auto retentionText = json::requiredString(*object, "retention");
        const auto retention = retention::fromRawValue(retentionText);
        if (!retention) throw InputOutputLoggingPreferencesError(decodeFailure);
        preferences.retention = *retention;
        preferences.externalStorageEnabled = json::requiredBool(*object, "externalStorageEnabled");
        preferences.externalStoragePath = json::optionalString(*object, "externalStoragePath");
        return preferences;
    } catch (const json::DecodeError&) {
        throw InputOutputLoggingPreferencesError(decodeFailure);
    }
}

void InputOutputLoggingPreferencesStore::save(const InputOutputLoggingPreferences& preferences) const {
    boost::json::object object;
    object["enabled"] = preferences.enabled;
    object["recordInputs"] = preferences.recordInputs;
    object["recordOutputs"] = preferences.recordOutputs;
    object["cliEnabled"] = preferences.cliEnabled;
    object["retention"] = retention::rawValue(preferences.retention);
    object["externalStorageEnabled"] = preferences.externalStorageEnabled;
    // An absent path is left out entirely, and optionalString in load reads it back as absent.
    if (preferences.externalStoragePath) object["externalStoragePath"] = *preferences.externalStoragePath;
    json::WriteOptions options;
    options.pretty = true;
    options.sortedKeys = true;
    const auto text = json::write(object, options);
    // The folder is created before the atomic write, because the write has nowhere to go without
    // it.
    if (url_.has_parent_path()) files::createPrivateDirectories(url_.parent_path());
    files::writeAtomically(url_, text, 0600);
}

}  // namespace corvane
