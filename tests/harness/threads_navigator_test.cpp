// Thread provenance texts, the thread list and the navigator settings.
#include "harness/core/continuity/navigator.hpp"
#include "harness/core/continuity/threads.hpp"
#include "harness/core/error.hpp"

#include "continuity_fixture.hpp"

namespace wayloft::testing {
namespace {

using corvane::testing::fileMode;
using corvane::testing::readAll;
using corvane::testing::writeRaw;

// Each case gets schema_version 1 before decoding. The badge follows origin: via_wayloft true
// prefixes "Wayloft", false shows the bare name, and null or absent adds "origin unknown". Running
// always starts with "Wayloft" and uses "Unknown harness" when current is empty. Harness "vim"
// with via_wayloft true still shows "Unknown harness".
TEST(ThreadProvenanceTest, BadgesAndRunningTexts) {
    struct Case {
        std::string json, badge, running;
    };
    const Case cases[] = {
        {R"({"origin":{"harness":"opencode","via_wayloft":true},"current":{"harness":"claude-code","via_wayloft":true}})",
         "Wayloft \u00B7 OpenCode", "Wayloft \u00B7 Claude Code"},
        {R"({"origin":{"harness":"zaz","via_wayloft":false},"current":{}})", "Zaz", "Wayloft \u00B7 Unknown harness"},
        {R"({"origin":{"harness":"zaz","via_wayloft":null},"current":{}})", "Zaz \u00B7 origin unknown",
         "Wayloft \u00B7 Unknown harness"},
        {R"({"origin":{},"current":{"harness":"claude-code","via_wayloft":false}})", "Claude Code \u00B7 origin unknown",
         "Wayloft \u00B7 Claude Code"},
        {R"({"origin":{},"current":{}})", "Unknown harness \u00B7 origin unknown", "Wayloft \u00B7 Unknown harness"},
        {R"({"origin":{"harness":"vim","via_wayloft":true},"current":{}})", "Wayloft \u00B7 Unknown harness",
         "Wayloft \u00B7 Unknown harness"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = boost::json::parse(c.json);
        value.as_object()["schema_version"] = 1;
        auto provenance = ThreadProvenance::decode(value);
        ASSERT_TRUE(provenance);
        EXPECT_EQ(provenance->badge(), c.badge);
        EXPECT_EQ(provenance->running(), c.running);
    }
    // Decoding fails without an origin object, or when schema_version is a string rather than a
    // number.
    EXPECT_FALSE(ThreadProvenance::decode(boost::json::parse(R"({"schema_version":1,"current":{}})")));
    EXPECT_FALSE(ThreadProvenance::decode(boost::json::parse(R"({"schema_version":"1","origin":{},"current":{}})")));
    // A provenance built from ("zaz", false) encodes an empty origin, and a current object holding
    // the harness with via_wayloft true.
    EXPECT_EQ(toJSON(ThreadProvenance("zaz", false)),
              boost::json::parse(R"({"schema_version":1,"origin":{},"current":{"harness":"zaz","via_wayloft":true}})"));
}

class ThreadListTest : public ContinuityFixture {};

// All six cases share updated_at, and the repository path ends in "site". An intent whose only
// text is whitespace gives an empty title. When the last intent entry has no text, or there is no
// intent at all, the title is "site". Text has its whitespace collapsed and trimmed and is cut to
// 100 characters. Without usable provenance, the newest harness binding names the badge and "Last
// recorded". On equal times OpenCode wins over Zaz.
TEST_F(ThreadListTest, TitlesBindingsAndOrder) {
    struct Case {
        std::string id, extra, title, badge, running;
    };
    const std::string title150(150, 't');
    const Case cases[] = {
        {"00000000-0000-4000-8000-000000000001", R"(,"intent":[{"text":" \t fix\r\n the   build \u2028"}])",
         "fix the build", "Origin unknown", "Current harness unknown"},
        {"00000000-0000-4000-8000-000000000002", R"(,"intent":[{"text":")" + title150 + R"("}])",
         std::string(100, 't'), "Origin unknown", "Current harness unknown"},
        {"00000000-0000-4000-8000-000000000003", R"(,"intent":[{"text":"   "}])", "", "Origin unknown",
         "Current harness unknown"},
        {"00000000-0000-4000-8000-000000000004", R"(,"intent":[{"text":"earlier"},{"kind":"x"}])", "site",
         "Origin unknown", "Current harness unknown"},
        {"00000000-0000-4000-8000-000000000005",
         R"(,"harness_bindings":[{"harness":"zaz","last_seen_at":"2026-03-02T00:00:00Z"},)"
         R"({"harness":"opencode","last_seen_at":"2026-03-01T00:00:00Z"}])",
         "site", "Zaz \u00B7 origin unknown", "Last recorded: Zaz"},
        {"00000000-0000-4000-8000-000000000006",
         R"(,"harness_bindings":[{"harness":"zaz","last_seen_at":"2026-03-02T00:00:00Z"},)"
         R"({"harness":"opencode","last_seen_at":"2026-03-02T00:00:00Z"}],"thread_provenance":{"current":{}})",
         "site", "OpenCode \u00B7 origin unknown", "Last recorded: OpenCode"},
    };
    // Every case is written with schema 2 and identical timestamps, so their order in the list
    // comes from the ids alone.
    for (const auto& c : cases)
        writeState(*Uuid::parse(c.id), R"({"schema_version":2,"repository":"/w/site","updated_at":"2026-01-01T00:00:00Z")" +
                                           c.extra + "}");
    // Upper-case folder names count; foreign and broken entries are left out.
    writeState(*Uuid::parse("FFFFFFFF-0000-4000-8000-000000000000"),
               R"({"repository":"/w/newest","updated_at":"2026-05-01T00:00:00Z"})");
    fs::rename(store.sessionDirectory(*Uuid::parse("FFFFFFFF-0000-4000-8000-000000000000")),
               store.continuityDirectory() / "FFFFFFFF-0000-4000-8000-000000000000");
    // Without updated_at this thread sorts last. The stray file, the non-UUID folder, the broken
    // JSON and the numeric repository below are all left out.
    writeState(*Uuid::parse("EEEEEEEE-0000-4000-8000-000000000000"), R"({"repository":"/w/oldest"})");
    writeRaw(store.continuityDirectory() / "stray.txt", "x");
    writeRaw(store.continuityDirectory() / "not-a-uuid/state.json", R"({"repository":"/w/x"})");
    writeState(Uuid::random(), "{broken");
    writeState(Uuid::random(), R"({"repository":1})");

    auto threads = WayloftThreads::list(paths());
    // The count is the six cases plus the newest and the oldest thread.
    ASSERT_EQ(threads.size(), 8u);
    EXPECT_EQ(threads.front().repository, "/w/newest");
    EXPECT_EQ(threads.back().repository, "/w/oldest");  // no "updated_at" comes last
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The offset of one skips the newest thread at the front.
        const auto& thread = threads[i + 1];
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(thread.id, *Uuid::parse(cases[i].id));  // equal times: the smaller id first
        EXPECT_EQ(thread.title, cases[i].title);
        EXPECT_EQ(thread.badge, cases[i].badge);
        EXPECT_EQ(thread.running, cases[i].running);
    }
    // A missing continuity folder yields an empty list, not an error.
    fs::remove_all(store.continuityDirectory());
    EXPECT_TRUE(WayloftThreads::list(paths()).empty());
}

class NavigatorTest : public ContinuityFixture {};

// Loading without a file returns the default settings and creates nothing.
TEST_F(NavigatorTest, LoadValidateAndSave) {
    const fs::path file = NavigatorConfiguration::file(paths());
    EXPECT_EQ(NavigatorConfiguration::load(paths()), NavigatorConfiguration{});
    EXPECT_FALSE(fs::exists(file));

    const std::string message(NavigatorConfiguration::kValidationMessage);
    // max_output_tokens is bracketed: 128 and 16384 load, while 127, 16385 and the minimum 64-bit
    // integer are refused. Model mode needs a provider and a non-empty model, but whitespace-only
    // values pass. Active mode needs neither. Mode is case-sensitive, and schema_version 2 is
    // refused.
    const std::pair<std::string, bool> cases[] = {
        {R"({"schema_version":1,"mode":"model","provider":"p","model":"m","max_output_tokens":16384})", true},
        {R"({"schema_version":1,"mode":"active","provider":"p","max_output_tokens":128})", true},
        {R"({"schema_version":1,"mode":"model","provider":" ","model":" ","max_output_tokens":2048})", true},
        {R"({"schema_version":1,"mode":"model","provider":"p","model":"m","max_output_tokens":16385})", false},
        {R"({"schema_version":1,"mode":"active","max_output_tokens":127})", false},
        {R"({"schema_version":1,"mode":"active","max_output_tokens":-9223372036854775808})", false},
        {R"({"schema_version":1,"mode":"model","model":"m","max_output_tokens":2048})", false},
        {R"({"schema_version":1,"mode":"model","provider":"p","model":"","max_output_tokens":2048})", false},
        {R"({"schema_version":1,"mode":"Active","max_output_tokens":2048})", false},
        {R"({"schema_version":2,"mode":"active","max_output_tokens":2048})", false},
    };
    for (const auto& [json, valid] : cases) {
        SCOPED_TRACE(json);
        writeRaw(file, json);
        if (valid) {
            EXPECT_NO_THROW(NavigatorConfiguration::load(paths()));
            continue;
        }
        try {
            NavigatorConfiguration::load(paths());
            ADD_FAILURE();
        } catch (const WayloftError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
    // A missing key is a decoding error, not the default.
    writeRaw(file, R"({"schema_version":1,"mode":"active"})");
    // This surfaces as std::invalid_argument, not as WayloftError with the validation message.
    EXPECT_THROW(NavigatorConfiguration::load(paths()), std::invalid_argument);

    // Removing the root shows that save creates the config folder itself, with mode 0700 for the
    // folder and 0600 for the file.
    fs::remove_all(paths().root());
    NavigatorConfiguration settings;
    settings.maxOutputTokens = 4096;
    settings.save(paths());
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(fileMode(paths().config()), 0700u);
    // The default mode is active. The saved JSON is compact and has no provider or model keys.
    EXPECT_EQ(readAll(file), R"({"schema_version":1,"mode":"active","max_output_tokens":4096})");
    settings.maxOutputTokens = 1;
    // A value of 1 fails validation on save and leaves the earlier file in place, so load still
    // returns 4096.
    EXPECT_THROW(settings.save(paths()), WayloftError);
    EXPECT_EQ(NavigatorConfiguration::load(paths()).maxOutputTokens, 4096);
}

// The session folder is the lower-case id under .wayloft/continuity in the given home, whatever
// case the id was parsed from.
TEST(BearingsSessionTest, DirectoryAndFreshSessions) {
    WayloftPaths paths("/h");
    const Uuid id = *Uuid::parse("A1B2C3D4-E5F6-4789-8ABC-DEF012345678");
    EXPECT_EQ(BearingsSession::directory(paths, id),
              fs::path("/h/.wayloft/continuity/a1b2c3d4-e5f6-4789-8abc-def012345678"));
}

}  // namespace
}  // namespace wayloft::testing
