// Zaz integration: the version rule, discovery, the feature folder and its activation link,
// then `wlft zaz` and `wlft zaz doctor` against a fake Zaz.
#include "continuity_fixture.hpp"
#include "launch_fakes.hpp"
#include "harness/core/error.hpp"
#include "harness/core/zaz/zaz_manager.hpp"
#include "harness/cli/main.hpp"

#include <boost/json/serialize.hpp>

namespace wayloft::testing {
namespace {

using corvane::testing::ProcessOptions;
using corvane::testing::readAll;
using corvane::testing::runProcess;
using corvane::testing::writeRaw;

// "version" answers from "$0.version"; "features validate" prints "$0.validation" and exits
// with the status in "$0.status"; "code" records its arguments and environment block.
constexpr const char* kFakeZaz = "#!/bin/sh\n"
                                 "case \"$1\" in\n"
                                 "version) /bin/cat \"$0.version\";;\n"
                                 "features) /bin/cat \"$0.validation\"; exit $(/bin/cat \"$0.status\");;\n"
                                 "code) for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\";"
                                 " /bin/cat /proc/$$/environ > \"$0.environ\";;\n"
                                 "esac\n";


// Adds a fake Zaz script writer and a manager built on the fixture's paths and runner. Its third
// argument yields the skills folder of the behavior pack in the source tree.
class ZazTest : public ContinuityFixture {
protected:
    // Writes the script and three side files next to it: the version answer, the validation output
    // (valid or not) and a zero status. The script reads them each time it runs, so a test can
    // rewrite them to change its answers.
    fs::path fakeZaz(const fs::path& folder, const std::string& version, bool valid = true) {
        const fs::path zaz = folder / "zaz";
        writeRaw(zaz, kFakeZaz);
        // owner_all replaces every permission bit, making the script executable by its owner only.
        fs::permissions(zaz, fs::perms::owner_all);
        writeRaw(zaz.string() + ".version", R"({"data":{"version":")" + version + R"("}})");
        writeRaw(zaz.string() + ".validation", valid ? R"({"ok":true,"data":{"valid":true}})" : R"({"ok":false})");
        writeRaw(zaz.string() + ".status", "0");
        return zaz;
    }
    // The feature link sits under the temporary root at wayloft/.zaz/global/features. Activation
    // and launches point it at a projection folder.
    fs::path link() const { return temp.root() / "wayloft" / ".zaz" / "global" / "features" / "wayloft-continuity"; }

    WayloftZazManager manager{paths(), runner, [] {
                                  return std::optional(fs::path(WAYLOFT_TEST_DIR) / ".." / ".." / "src" / "harness" /
                                                       "resources" / "Wayloft_WayloftCore.bundle" / "Resources" /
                                                       "BehaviorPack" / "skills");
                              }};
};

TEST_F(ZazTest, VersionRule) {
    // Each accepted string has three numeric parts at or above 0.14.0. Build text after +, a
    // fourth part and a leading + are also allowed.
    for (const char* version : {"0.14.0", "0.14.2+build.5", "1.0.0", "0.14.0.7", "+0.14.0"})
        EXPECT_TRUE(WayloftZazManager::isCompatible(version)) << version;
    // Rejected here: an older version, two parts, a prerelease tag, a v prefix, empty or bare +,
    // non-numeric or signed parts, and a major part larger than any 64-bit integer.
    for (const char* version : {"0.13.9", "0.14", "0.14.0-beta", "v0.14.0", "", "+", "0.14.x", "0.14.+1", "99999999999999999999.0.0"})
        EXPECT_FALSE(WayloftZazManager::isCompatible(version)) << version;
}

TEST_F(ZazTest, DiscoveryTakesTheFirstCandidateThatAnswers) {
    const fs::path old = fakeZaz(temp.root() / "old", "0.13.9");
    const fs::path current = fakeZaz(temp.root() / "new", "0.14.2");
    const fs::path broken = fakeZaz(temp.root() / "broken", "0.14.2");
    writeRaw(broken.string() + ".version", "garbage");
    // PATH begins and ends with empty entries and also lists a missing folder and a Zaz whose
    // version answer is not JSON. Discovery must skip these before it reaches old, which comes
    // before new.
    const std::string path = ":" + (temp.root() / "none").string() + "::" + (temp.root() / "broken").string() + ":" +
                             (temp.root() / "old").string() + ":" + (temp.root() / "new").string() + ":";
    auto found = manager.discover({{"PATH", path}});
    ASSERT_TRUE(found);
    // The last field reports compatibility: false for 0.13.9, true for 0.14.2 below.
    EXPECT_EQ(*found, (ZazRuntime{old.string(), "0.13.9", false})) << "the first answer wins, even when too old";
    // WLFT_ZAZ_PATH takes precedence over PATH.
    EXPECT_EQ(manager.discover({{"PATH", path}, {"WLFT_ZAZ_PATH", current.string()}})->version, "0.14.2");
    // A WLFT_ZAZ_PATH that does not answer gives no result, even when PATH holds a working Zaz.
    EXPECT_FALSE(manager.discover({{"PATH", (temp.root() / "new").string()}, {"WLFT_ZAZ_PATH", broken.string()}}));
    EXPECT_FALSE(manager.discover({{"WLFT_ZAZ_PATH", (temp.root() / "new").string()}})) << "a folder";
    // owner_read alone removes the execute bit.
    fs::permissions(current, fs::perms::owner_read);
    EXPECT_FALSE(manager.discover({{"WLFT_ZAZ_PATH", current.string()}})) << "not executable";
}

TEST_F(ZazTest, ProjectionValidationAndActivation) {
    const Uuid session = Uuid::random();
    auto first = manager.makeProjection(session, "/x/wlft");
    auto second = manager.makeProjection(session, "/x/wlft");
    // Two projections for one session get different roots.
    EXPECT_NE(first.root, second.root);
    const fs::path feature = first.feature;
    EXPECT_EQ(feature.filename(), "wayloft-continuity");
    // Only the first 11 characters of the parent folder's name are fixed.
    EXPECT_EQ(fs::path(first.root).parent_path().filename().string().substr(0, 11), "zaz-pack-9-");
    EXPECT_EQ(readAll(feature / "prompt.md"), WayloftZazManager::prompt);
    EXPECT_TRUE(fs::is_regular_file(feature / "skills" / "wayloft-retrace" / "SKILL.md"));
    // Fixed sizes pin the embedded prompt and skill texts, so any edit to them must update these
    // numbers.
    EXPECT_EQ(WayloftZazManager::prompt.size(), 1373u);
    EXPECT_EQ(WayloftZazManager::skill.size(), 1032u);
    // The marker ties the projection to its session, as a lower-case UUID, and to its owner.
    auto marker = boost::json::parse(readAll(feature / ".wayloft-projection.json")).as_object();
    EXPECT_EQ(marker.at("logical_session_id").as_string(), session.lower());
    EXPECT_EQ(marker.at("owner"), "wayloft");

    // Validator answers.
    const fs::path zaz = fakeZaz(temp.root() / "bin", "0.14.2");
    ZazRuntime runtime{zaz.string(), "0.14.2", true};
    // The default fake prints a valid result with status 0, which passes.
    EXPECT_TRUE(manager.validate(runtime, first, {}).first);
    // Each case breaks one condition: valid given as a string instead of a boolean, a nonzero exit
    // status, and output that is not JSON.
    for (const auto& [output, status] : {std::pair{R"({"ok":true,"data":{"valid":"true"}})", "0"},
                                         std::pair{R"({"ok":true,"data":{"valid":true}})", "3"},
                                         std::pair{"garbage", "0"}}) {
        writeRaw(zaz.string() + ".validation", output);
        writeRaw(zaz.string() + ".status", status);
        EXPECT_FALSE(manager.validate(runtime, first, {}).first) << output << " " << status;
    }

    // Activation replaces only what is ours.
    auto active = manager.activate(first);
    EXPECT_EQ(active.activeLink, link().string());
    EXPECT_EQ(fs::read_symlink(link()), feature);
    // After activating second, the link dangles. Activating first must still replace it, because
    // it points into the projections.
    fs::remove_all(second.feature);  // a dangling link into our projections
    manager.activate(second);
    EXPECT_EQ(manager.activate(first).activeLink, link().string());
    fs::remove(link());
    // A real folder carrying a projection marker also counts as ours and is replaced by a symlink.
    fs::create_directories(link());
    writeRaw(link() / ".wayloft-projection.json", "{}");
    manager.activate(first);
    EXPECT_TRUE(fs::is_symlink(link()));

    const std::string refusal = "Zaz feature 'wayloft-continuity' already exists and is not owned by Wayloft";
    // There are two foreign cases: a symlink to a folder outside the projections, and a folder
    // without a marker. Both must be refused with this message and left exactly as found.
    for (int foreign = 0; foreign < 2; ++foreign) {
        fs::remove_all(link());
        if (foreign == 0) fs::create_directory_symlink(temp.root(), link());
        else fs::create_directories(link() / "mine");
        try {
            manager.activate(first);
            ADD_FAILURE() << "replaced a foreign feature";
        } catch (const WayloftError& error) {
            EXPECT_EQ(error.message(), refusal);
        }
        EXPECT_TRUE(foreign == 0 ? fs::read_symlink(link()) == temp.root() : fs::exists(link() / "mine"));
    }
}

TEST_F(ZazTest, LaunchAndDoctorThroughWlft) {
    const fs::path repository = makeRepository("R");
    const fs::path zaz = fakeZaz(temp.root() / "bin", "0.14.2");
    temp.setEnv("WLFT_ZAZ_PATH", zaz.string());
    // With ZAZ_NO_UPDATE_CHECK cleared, wlft hands 1 to Zaz; the second launch below shows that a
    // value already set is kept.
    temp.setEnv("ZAZ_NO_UPDATE_CHECK", std::nullopt);
    ProcessOptions options;
    options.workingDirectory = temp.root();

    auto launched = runProcess(WLFT_BINARY, {"zaz", "--dir", repository.string(), "--prompt", "hi"}, options);
    ASSERT_EQ(launched.status, 0) << launched.err;
    // The banner goes to standard error and names the discovered version.
    EXPECT_TRUE(launched.err.starts_with("\n  Wayl\u2735ft\n  Continuity by Wayloft\n  Run on OpenRouter Zaz 0.14.2\n\n"))
        << launched.err;
    // Only code, then --prompt hi, reach the fake; --dir is used by wlft itself.
    EXPECT_EQ(readAll(zaz.string() + ".args"), "code\n--prompt\nhi\n");
    auto environment = environmentBlock(readAll(zaz.string() + ".environ"));
    const std::string session = environment["ZAZ_OPENROUTER_SESSION_ID"];
    auto id = Uuid::parse(session);
    ASSERT_TRUE(id) << session;
    // The session id handed to Zaz parses as a UUID and is already in lower case.
    EXPECT_EQ(session, id->lower());
    EXPECT_EQ(environment["ZAZ_OPENROUTER_SESSION_ID_LOCKED"], "1");
    EXPECT_EQ(environment["ZAZ_NO_UPDATE_CHECK"], "1");
    // PWD is the --dir repository, not the working directory set in options.
    EXPECT_EQ(environment["PWD"], repository.string());
    EXPECT_EQ(environment["WLFT_HARNESS"], "zaz");
    const fs::path target = fs::read_symlink(link());
    EXPECT_EQ(target.filename(), "wayloft-continuity");
    // The linked projection's marker names the same session, and the saved state's intent holds
    // the prompt.
    EXPECT_EQ(boost::json::parse(readAll(target / ".wayloft-projection.json")).at("logical_session_id").as_string(),
              session);
    EXPECT_NE(boost::json::serialize(savedState(*id).at("intent")).find("\"hi\""), std::string::npos);

    // Another launch re-points the link; a foreign link stops it and stays.
    options.environment["ZAZ_NO_UPDATE_CHECK"] = "0";
    auto again = runProcess(WLFT_BINARY, {"zaz", "--dir", repository.string(), "--session", "z1", "--fork"}, options);
    ASSERT_EQ(again.status, 0) << again.err;
    // --fork stays with wlft while --session z1 passes through, as HarnessOptionsStayBehind also
    // shows.
    EXPECT_EQ(readAll(zaz.string() + ".args"), "code\n--session\nz1\n");
    EXPECT_EQ(environmentBlock(readAll(zaz.string() + ".environ"))["ZAZ_NO_UPDATE_CHECK"], "0");
    // A second launch makes a new projection, so the link target changes.
    EXPECT_NE(fs::read_symlink(link()), target);
    fs::remove(link());
    fs::create_directory_symlink(temp.root(), link());
    auto refused = runProcess(WLFT_BINARY, {"zaz", "--dir", repository.string()}, options);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "wlft: Zaz feature 'wayloft-continuity' already exists and is not owned by Wayloft\n");
    // The refused launch exits 1 and leaves the foreign link in place.
    EXPECT_EQ(fs::read_symlink(link()), temp.root());
    auto badSession = runProcess(WLFT_BINARY, {"zaz", "--wayloft-session", "nope"}, options);
    EXPECT_EQ(badSession.err, "wlft: Invalid Wayloft session UUID\n");

    auto doctor = runProcess(WLFT_BINARY, {"zaz", "doctor"}, options);
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    // doctor exits 0 when the version is compatible and the feature is valid. A version too old
    // gives status 2 with ready false, while the feature stays valid.
    EXPECT_EQ(doctor.out, "Zaz: 0.14.2\nWayloft feature: valid\n");
    writeRaw(zaz.string() + ".version", R"({"data":{"version":"0.13.9"}})");
    auto old = runProcess(WLFT_BINARY, {"zaz", "doctor", "--json"}, options);
    EXPECT_EQ(old.status, 2);
    auto report = boost::json::parse(old.out).as_object();
    EXPECT_EQ(report.at("ready"), false);
    EXPECT_EQ(report.at("feature_valid"), true);
    EXPECT_EQ(report.at("runtime").at("compatible"), false);
    EXPECT_EQ(runProcess(WLFT_BINARY, {"zaz", "doctor", "--x"}, options).err, "wlft: Unknown option '--x'.\n");
    options.environment["WLFT_ZAZ_PATH"] = (temp.root() / "none").string();
    options.environment["PATH"] = "";
    auto none = runProcess(WLFT_BINARY, {"zaz", "doctor", "--json"}, options);
    EXPECT_EQ(none.status, 2);
    // With no Zaz found at all, the report holds only feature_valid and ready, both false, and no
    // runtime entry.
    EXPECT_EQ(none.out, "{\n  \"feature_valid\" : false,\n  \"ready\" : false\n}\n");
}

TEST(ZazArgumentsTest, HarnessOptionsStayBehind) {
    // --dir and --wayloft-session are dropped with their values, even a trailing --dir with none,
    // and so is --fork. Everything else keeps its order.
    EXPECT_EQ(Main::zazArguments({"--dir", "R", "-c", "--continue", "--wayloft-session", "u", "--session", "s",
                                  "--fork", "--resume", "--prompt", "p", "--dir"}),
              (Arguments{"-c", "--session", "s", "--resume", "--prompt", "p"}));
}

}  // namespace
}  // namespace wayloft::testing
