/*
 * Exercises the input/output logging preferences: the retention choices, the preferences value and
 * its file store. The retention tests pin the order of the cases, their raw text, their durations
 * and how an expiry instant follows from a start instant. The preferences test pins when logging
 * counts as effective for a source. The store tests cover loading, saving, rejecting bad files and
 * the default location. Every store test works inside a temporary home, so the real settings file
 * is never read or written.
 */
#include "core/records/input_output_logging_preferences.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

using Retention = InputOutputLoggingRetention;

// Parent folders are created first so any path under the temporary home can be written. Binary
// mode keeps the bytes exactly as given, which the byte-for-byte comparison after a refused load
// depends on.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every required key with no closing brace, so each test can end the object with its own tail; the
// optional externalStoragePath is deliberately not included.
const std::string allKeys =
    R"({"enabled":true,"recordInputs":true,"recordOutputs":false,"cliEnabled":true,"retention":"sevenDays",)"
    R"("externalStorageEnabled":false)";

TEST(InputOutputLoggingRetentionTest, TextsDurationsAndOrder) {
    // Durations in seconds, in the order allCases must return them: for example 24 * 3600 = 86400,
    // and 7 * 86400 = 604800; untilQuit has no duration.
    const std::vector<std::pair<std::string, std::optional<double>>> expected = {
        {"twentyFourHoursDefault", 86400}, {"untilQuit", std::nullopt}, {"thirtyMinutes", 1800},
        {"oneHour", 3600},  {"twoHours", 7200},  {"sixHours", 21600}, {"twelveHours", 43200},
        {"twentyFourHoursMaximum", 86400}, {"sevenDays", 604800}, {"thirtyDays", 2592000}};
    ASSERT_EQ(retention::allCases().size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto value = retention::allCases()[index];
        EXPECT_EQ(retention::rawValue(value), expected[index].first);
        EXPECT_EQ(retention::fromRawValue(expected[index].first), value);
        EXPECT_EQ(retention::durationSeconds(value), expected[index].second);
    }
    // The two 24-hour cases share a duration of 86400 seconds but stay distinct values with
    // distinct raw text.
    EXPECT_NE(Retention::twentyFourHoursDefault, Retention::twentyFourHoursMaximum);
    // Raw values match case-sensitively, and an empty string matches no case.
    EXPECT_FALSE(retention::fromRawValue("TwentyFourHoursDefault"));
    EXPECT_FALSE(retention::fromRawValue(""));
}

// The expiry is the start plus the duration: thirty minutes adds 1800 seconds. untilQuit gives no
// expiry, and the two 24-hour cases give the same instant.
TEST(InputOutputLoggingRetentionTest, ExpirationCountsFromTheGivenInstant) {
    const auto start = *dates::parseIso8601("2026-03-01T12:00:00Z");
    EXPECT_EQ(retention::expirationDate(Retention::thirtyMinutes, start), *dates::parseIso8601("2026-03-01T12:30:00Z"));
    EXPECT_FALSE(retention::expirationDate(Retention::untilQuit, start));
    EXPECT_EQ(retention::expirationDate(Retention::twentyFourHoursDefault, start),
              retention::expirationDate(Retention::twentyFourHoursMaximum, start));
}

TEST(InputOutputLoggingPreferencesTest, EffectiveOnlyWhenEnabledWithABodyAndForTheSource) {
    InputOutputLoggingPreferences preferences;
    // Defaults leave logging off, so no source is effective, whatever its spelling.
    for (const auto* source : {"cli", "mcp", "wayloft", "CLI"}) EXPECT_FALSE(preferences.isEffective(source));
    preferences.enabled = true;
    EXPECT_FALSE(preferences.isEffective("wayloft")) << "neither body switched on";
    preferences.recordOutputs = true;
    // Source names compare case-sensitively: lowercase "cli" and "mcp" also need cliEnabled, while
    // "CLI" and "MCP" are treated like any other source.
    EXPECT_FALSE(preferences.isEffective("cli"));
    EXPECT_FALSE(preferences.isEffective("mcp"));
    EXPECT_TRUE(preferences.isEffective("CLI"));
    EXPECT_TRUE(preferences.isEffective("MCP"));
    EXPECT_TRUE(preferences.isEffective("wayloft"));
    preferences.cliEnabled = true;
    EXPECT_TRUE(preferences.isEffective("cli"));
    EXPECT_TRUE(preferences.isEffective("mcp"));
}

// A missing file loads as default-constructed preferences and is not created; even its parent
// folder stays absent.
TEST(InputOutputLoggingPreferencesStoreTest, MissingFileGivesDefaultsAndCreatesNothing) {
    testing::TempHome home;
    const InputOutputLoggingPreferencesStore store(home.root() / "nowhere" / "settings.json");
    const auto preferences = store.load();
    EXPECT_EQ(preferences, InputOutputLoggingPreferences{});
    EXPECT_EQ(preferences.retention, Retention::twentyFourHoursDefault);
    EXPECT_FALSE(std::filesystem::exists(home.root() / "nowhere"));
}

TEST(InputOutputLoggingPreferencesStoreTest, ReadsAllKeysIgnoringUnknownOnes) {
    testing::TempHome home;
    const auto path = home.root() / "settings.json";
    // Both tails must load the same: a null externalStoragePath reads as absent, and unknown keys
    // are skipped.
    for (const std::string tail : {std::string("}"), std::string(R"(,"externalStoragePath":null,"extra":[1]})")}) {
        writeText(path, allKeys + tail);
        const auto preferences = InputOutputLoggingPreferencesStore(path).load();
        EXPECT_TRUE(preferences.enabled);
        EXPECT_TRUE(preferences.recordInputs);
        EXPECT_FALSE(preferences.recordOutputs);
        EXPECT_TRUE(preferences.cliEnabled);
        EXPECT_EQ(preferences.retention, Retention::sevenDays);
        EXPECT_FALSE(preferences.externalStoragePath);
    }
    writeText(path, allKeys + R"(,"externalStoragePath":"/tmp/logs"})");
    EXPECT_EQ(InputOutputLoggingPreferencesStore(path).load().externalStoragePath, "/tmp/logs");
}

// In order: missing keys, a string where a bool belongs, an unknown retention name, a non-string
// path, text that is not JSON, a top-level array, and an empty file.
TEST(InputOutputLoggingPreferencesStoreTest, RefusesInvalidSettingsWithoutRepairing) {
    testing::TempHome home;
    const auto path = home.root() / "settings.json";
    const std::vector<std::string> bad = {
        R"({"enabled":true})",
        R"({"enabled":true,"recordInputs":"true","recordOutputs":false,"cliEnabled":true,"retention":"sevenDays","externalStorageEnabled":false})",
        R"({"enabled":true,"recordInputs":true,"recordOutputs":false,"cliEnabled":true,"retention":"forever","externalStorageEnabled":false})",
        allKeys + R"(,"externalStoragePath":7})",
        "not json",
        "[]",
        "",
    };
    for (const auto& text : bad) {
        writeText(path, text);
        EXPECT_THROW(InputOutputLoggingPreferencesStore(path).load(), InputOutputLoggingPreferencesError) << text;
        // A refused file is never rewritten with defaults; its bytes stay as they were.
        EXPECT_EQ(testing::fileBytes(path), text) << "left as it was";
    }
    // A folder at the settings path is an error too, not a missing file that falls back to
    // defaults.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
    EXPECT_THROW(InputOutputLoggingPreferencesStore(path).load(), InputOutputLoggingPreferencesError);
}

TEST(InputOutputLoggingPreferencesStoreTest, SaveThenLoadRoundTripsWithSortedPrettyKeys) {
    testing::TempHome home;
    const InputOutputLoggingPreferencesStore store(home.root() / "a" / "b" / "settings.json");
    // Aggregate order is enabled, recordInputs, recordOutputs, cliEnabled, retention,
    // externalStorageEnabled, externalStoragePath.
    InputOutputLoggingPreferences preferences{true, false, true, false, Retention::untilQuit, false, std::nullopt};
    store.save(preferences);
    EXPECT_EQ(store.load(), preferences);
    const auto text = *testing::fileBytes(store.url());
    // Keys are sorted, indented by two spaces, separated by " : ", with no trailing newline. An
    // absent externalStoragePath is left out rather than written as null.
    EXPECT_EQ(text,
              "{\n  \"cliEnabled\" : false,\n  \"enabled\" : true,\n  \"externalStorageEnabled\" : false,\n"
              "  \"recordInputs\" : false,\n  \"recordOutputs\" : true,\n  \"retention\" : \"untilQuit\"\n}");
    preferences.externalStoragePath = "/var/x";
    preferences.externalStorageEnabled = true;
    store.save(preferences);
    EXPECT_EQ(store.load(), preferences);
    // Saving makes the file readable by its owner only (0600) and the folder it creates private to
    // its owner (0700).
    struct stat info {};
    ASSERT_EQ(::stat(store.url().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.url().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(InputOutputLoggingPreferencesStoreTest, DefaultLocationFollowsXdgConfigHomeOrApplicationSupport) {
    testing::TempHome home;
    const auto config = home.root() / "cfg";
    struct Case {
        std::optional<std::string> value;
        std::filesystem::path expected;
    };
    // The variable's value is trimmed of surrounding whitespace, and a leading "~" is expanded to
    // the home folder. A blank or unset value falls back to the data folder, where the app folder
    // name is capitalized, unlike under XDG_CONFIG_HOME.
    const std::vector<Case> cases = {
        {"  " + config.string() + " \n", config / "corvane" / "input-output-logging" / "settings.json"},
        {"~/conf", home.root() / "home" / "conf" / "corvane" / "input-output-logging" / "settings.json"},
        {"   ", home.dataDir() / "Corvane" / "input-output-logging" / "settings.json"},
        {std::nullopt, home.dataDir() / "Corvane" / "input-output-logging" / "settings.json"},
    };
    for (const auto& c : cases) {
        home.setEnv("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(InputOutputLoggingPreferencesStore::defaultURL(), c.expected) << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace corvane
