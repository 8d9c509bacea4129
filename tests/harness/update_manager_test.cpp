// Feed resolution and compatibility: what a check reports for a feed, or why it refuses it.
#include "distribution_fixture.hpp"
#include "update_fixture.hpp"

#include "harness/core/json_writer.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace wayloft;
using corvane::testing::TempHome;
using wayloft::testing::failure;
using State = WayloftUpdateStatus::State;

// The web URL is only a key in the scripted table; nothing is fetched from it.
constexpr std::string_view kFileFeed = "file:///srv/feed.json";
constexpr std::string_view kWebFeed = "https://downloads.invalid/wayloft-versions-v2.json";

// Answers from a table, cut one byte past the cap as the real one does.
class ScriptedDownloader final : public WayloftUpdateDownloading {
public:
    // An unknown URL throws a transport error, which check passes on unchanged. With a cap of 4
    // and a 10-byte body, 5 bytes come back, letting the manager see the cap was passed.
    std::string data(const std::string& url, std::uint64_t maximumBytes) override {
        urls.push_back(url);
        const auto found = bodies.find(url);
        if (found == bodies.end()) throw WayloftTransportError("Could not resolve host");
        return found->second.substr(0, static_cast<std::size_t>(maximumBytes + 1));
    }
    std::map<std::string, std::string> bodies;
    std::vector<std::string> urls;
};

class UnusedExtractor final : public WayloftArchiveExtracting {
public:
    // A check never extracts, so any call fails the test.
    void extract(const std::filesystem::path&, const std::filesystem::path&) override { ADD_FAILURE() << "extracted"; }
};

// The hash and signature only need to decode. A check never fetches the release URL: the scripted
// downloader would throw for it, yet checks succeed.
boost::json::object releaseObject(const std::string& version, const std::string& url = "https://x.invalid/w.zip") {
    return boost::json::object{{"version", version},
                               {"source_release", "v" + version},
                               {"url", url},
                               {"length", 10},
                               {"sha256", std::string(64, 'a')},
                               {"ed_signature", "c2ln"},
                               {"minimum_macos", "14.0"},
                               {"minimum_corvane_capabilities", boost::json::object{{"route_control", 2}}}};
}

// A valid feed whose single release is the latest. Each case below breaks one part of it.
boost::json::object feedObject(const std::string& latest) {
    return boost::json::object{{"schema_version", 1},
                               {"channel", "stable"},
                               {"latest", latest},
                               {"releases", boost::json::array{releaseObject(latest)}}};
}

// The last release, which is the latest only while it stays last; ReleaseURLRule inserts at the
// front to keep that.
boost::json::object& latestRelease(boost::json::object& feed) {
    return feed["releases"].as_array().back().as_object();
}

class UpdateManagerTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths{home.root() / "wayloft"};
    std::shared_ptr<ScriptedDownloader> downloader = std::make_shared<ScriptedDownloader>();
    // Matches releaseObject's requirement of route_control 2, so a plain feed is compatible.
    std::optional<CapabilityMap> capabilities = CapabilityMap{{"route_control", 2}};
    int providerCalls = 0;

    // The provider reads `capabilities` when called, so a change between checks takes effect, and
    // each call is counted.
    WayloftUpdateManager manager(std::string_view feedURL = kFileFeed) {
        return WayloftUpdateManager(paths, WayloftFileManager::standard(), downloader,
                                    std::make_shared<UnusedExtractor>(), std::string(feedURL),
                                    std::string(wayloft::testing::kTestUpdatePublicKey), [this] {
                                        ++providerCalls;
                                        return capabilities;
                                    });
    }
    WayloftUpdateStatus check(const boost::json::object& feed, std::string_view feedURL = kFileFeed) {
        // The feed text is stored under the URL, and a new manager then reads it through the
        // scripted downloader.
        downloader->bodies[std::string(feedURL)] = writeJSON(feed);
        return manager(feedURL).check();
    }
    std::string checkFailure(const boost::json::object& feed, std::string_view feedURL = kFileFeed) {
        return failure([&] { check(feed, feedURL); });
    }
    void installManaged(const std::string& version) {
        WayloftDistributionManager(paths).install(wayloft::testing::makePayload(home.root() / ("p" + version), version),
                                                  false);
    }
};

// Each case starts from a fresh valid feed and changes one thing. The channel must be exactly
// "stable", so "Stable" fails. The latest must match exactly one release by its text, so
// "0.9.0+build" does not count as 0.9.0. A release URL must use https, or file only in a file
// feed. A length must be a positive integer no larger than the archive cap.
TEST_F(UpdateManagerTest, FeedsThatAreRefused) {
    const std::string unsupported = "Unsupported or invalid Wayloft update feed";
    const std::string metadata = "Wayloft update feed contains invalid release metadata";
    struct Case {
        const char* what;
        std::function<void(boost::json::object&)> change;
        std::string expected;
        std::string_view feedURL = kFileFeed;
    };
    const Case cases[] = {
        {"channel Stable", [](auto& f) { f["channel"] = "Stable"; }, unsupported},
        {"channel beta", [](auto& f) { f["channel"] = "beta"; }, unsupported},
        {"schema 2", [](auto& f) { f["schema_version"] = 2; }, unsupported},
        {"latest 1.0", [](auto& f) { f["latest"] = "1.0"; }, unsupported},
        {"two releases of latest",
         [](auto& f) { f["releases"].as_array().push_back(releaseObject("0.9.0")); },
         "Wayloft update feed must contain exactly one release for latest version 0.9.0"},
        {"none of latest", [](auto& f) { f["releases"] = boost::json::array{releaseObject("0.8.9")}; },
         "Wayloft update feed must contain exactly one release for latest version 0.9.0"},
        {"latest matched by text, not by order", [](auto& f) { latestRelease(f)["version"] = "0.9.0+build"; },
         "Wayloft update feed must contain exactly one release for latest version 0.9.0"},
        {"plain web release", [](auto& f) { latestRelease(f)["url"] = "http://x.invalid/w.zip"; }, metadata},
        {"file release in a web feed", [](auto& f) { latestRelease(f)["url"] = "file:///srv/w.zip"; }, metadata,
         kWebFeed},
        {"relative release URL", [](auto& f) { latestRelease(f)["url"] = "w.zip"; }, metadata},
        {"length 0", [](auto& f) { latestRelease(f)["length"] = 0; }, metadata},
        {"length past the archive cap",
         [](auto& f) { latestRelease(f)["length"] = WayloftUpdateManager::kMaximumArchiveBytes + 1; }, metadata},
        {"length as text", [](auto& f) { latestRelease(f)["length"] = "10"; },
         "Wayloft update release: \"length\" is not an integer"},
        {"signature missing", [](auto& f) { latestRelease(f).erase("ed_signature"); },
         "Wayloft update release: \"ed_signature\" is missing"},
        {"capabilities as array", [](auto& f) { latestRelease(f)["minimum_corvane_capabilities"] = boost::json::array{}; },
         "Wayloft update release: \"minimum_corvane_capabilities\" is not an object"},
    };
    for (const auto& c : cases) {
        auto feed = feedObject("0.9.0");
        c.change(feed);
        EXPECT_EQ(checkFailure(feed, c.feedURL), c.expected) << c.what;
    }
    // A truncated array, a valid array that is not an object, and a truncated object; each gives a
    // message containing "Wayloft update feed is not".
    for (const char* body : {"[1, 2", "[1, 2]", "{\"schema_version\": 1"}) {
        downloader->bodies[std::string(kFileFeed)] = body;
        EXPECT_NE(failure([&] { manager().check(); }).find("Wayloft update feed is not"), std::string::npos) << body;
    }
}

// Schemes are matched without regard to case: HTTPS passes in both feeds, and FILE passes in the
// file feed.
TEST_F(UpdateManagerTest, ReleaseURLRule) {
    auto feed = feedObject("0.9.0");
    latestRelease(feed)["url"] = "HTTPS://x.invalid/w.zip";
    EXPECT_EQ(check(feed).state, State::updateAvailable);
    EXPECT_EQ(check(feed, kWebFeed).state, State::updateAvailable);
    latestRelease(feed)["url"] = "FILE:///srv/w.zip";
    EXPECT_EQ(check(feed).state, State::updateAvailable);
    // A further release of another version may hold anything that decodes.
    auto odd = releaseObject("0.1.0", "http://x.invalid/old.zip");
    odd["length"] = -5;
    odd["minimum_macos"] = "";
    // Inserted at the front so latestRelease still reaches 0.9.0.
    feed["releases"].as_array().insert(feed["releases"].as_array().begin(), odd);
    EXPECT_EQ(check(feed).latestVersion, "0.9.0");
}

TEST_F(UpdateManagerTest, FeedURLAndSizeAreCheckedBeforeDecoding) {
    for (const char* url : {"", "ftp://x", "downloads/feed.json", "http://x.invalid/feed.json"})
        EXPECT_EQ(failure([&] { manager(url).check(); }), "Invalid Wayloft update feed URL") << url;
    EXPECT_TRUE(downloader->urls.empty());

    // A feed past its cap is refused whatever it holds.
    auto feed = feedObject("0.9.0");
    // The serialized feed exceeds kMaximumFeedBytes by the rest of its text. The manager reports
    // it as unsupported rather than as a JSON error, so size is judged before decoding.
    feed["padding"] = std::string(WayloftUpdateManager::kMaximumFeedBytes, ' ');
    EXPECT_EQ(checkFailure(feed), "Unsupported or invalid Wayloft update feed");
    // No table entry exists for this URL, so the downloader's transport message comes back as is.
    EXPECT_EQ(failure([&] { manager("file:///missing.json").check(); }), "Could not resolve host");
}

// With nothing managed, the installed version is reported as 0.8.4. Incompatibility wins over the
// version order. "older and incompatible" reports state incompatible with updateAvailable false,
// while a newer incompatible release keeps updateAvailable true. A missing capability passes only
// when its minimum is 0, and no reported map at all is incompatible.
TEST_F(UpdateManagerTest, StatesWithNothingManaged) {
    struct Case {
        const char* what;
        std::string latest;
        std::string minimumMacOS;
        std::optional<CapabilityMap> reported;
        CapabilityMap required;
        State state;
        bool updateAvailable;
        bool compatible;
    };
    const CapabilityMap route{{"route_control", 2}};
    const Case cases[] = {
        {"same version", "0.8.4", "14.0", route, route, State::upToDate, false, true},
        {"newer", "0.9.0", "14.0", route, route, State::updateAvailable, true, true},
        {"older", "0.8.3", "14.0", route, route, State::ahead, false, true},
        {"newer, macOS major alone", "0.9.0", "15", route, route, State::incompatible, true, false},
        {"older and incompatible", "0.8.3", "15", route, route, State::incompatible, false, false},
        {"three numbers", "0.9.0", "14.9.9", route, route, State::updateAvailable, true, true},
        {"a piece that is no number", "0.9.0", "15.x.2", route, route, State::updateAvailable, true, true},
        {"one number among words", "0.9.0", "x.15", route, route, State::incompatible, true, false},
        {"no proxy", "0.9.0", "14.0", std::nullopt, {}, State::incompatible, true, false},
        {"capability missing, minimum 0", "0.9.0", "14.0", CapabilityMap{}, {{"new_thing", 0}},
         State::updateAvailable, true, true},
        {"capability missing, minimum 1", "0.9.0", "14.0", CapabilityMap{}, {{"new_thing", 1}}, State::incompatible,
         true, false},
        {"capability too old", "0.9.0", "14.0", CapabilityMap{{"route_control", 1}}, route, State::incompatible, true,
         false},
    };
    for (const auto& c : cases) {
        auto feed = feedObject(c.latest);
        latestRelease(feed)["minimum_macos"] = c.minimumMacOS;
        boost::json::object required;
        // Builds the JSON object from the case's map. For "no proxy" it is empty, so the failure
        // comes from the absent capabilities alone.
        for (const auto& [name, level] : c.required) required[name] = level;
        latestRelease(feed)["minimum_corvane_capabilities"] = required;
        capabilities = c.reported;
        const auto status = check(feed);
        EXPECT_EQ(status.state, c.state) << c.what;
        EXPECT_EQ(status.updateAvailable, c.updateAvailable) << c.what;
        EXPECT_EQ(status.compatible, c.compatible) << c.what;
        EXPECT_EQ(status.installedVersion, "0.8.4") << c.what;
        EXPECT_EQ(status.latestVersion, c.latest) << c.what;
        EXPECT_EQ(status.ownership, WayloftDistributionStatus::Ownership::missing) << c.what;
        EXPECT_EQ(status.feedURL, kFileFeed) << c.what;
    }
}

// "15" fails the system check before the provider is asked, giving 0 calls. "15.0" passes it and
// asks once.
TEST_F(UpdateManagerTest, ProxyIsAskedOnlyWhenTheSystemVersionPasses) {
    auto feed = feedObject("0.9.0");
    latestRelease(feed)["minimum_macos"] = "15";
    check(feed);
    EXPECT_EQ(providerCalls, 0);
    latestRelease(feed)["minimum_macos"] = "15.0";
    check(feed);
    EXPECT_EQ(providerCalls, 1);
}

// 1.0.0-rc.1 sorts below 1.0.0, so an update is available. Against managed 1.0.0, 0.9.0 is ahead,
// and raising route_control to 3 makes it incompatible with updateAvailable still false.
TEST_F(UpdateManagerTest, StatesAgainstAManagedVersion) {
    installManaged("1.0.0-rc.1");
    auto status = check(feedObject("1.0.0"));
    EXPECT_EQ(status.state, State::updateAvailable);
    EXPECT_EQ(status.installedVersion, "1.0.0-rc.1");
    EXPECT_EQ(status.ownership, WayloftDistributionStatus::Ownership::managed);

    installManaged("1.0.0");
    EXPECT_EQ(check(feedObject("0.9.0")).state, State::ahead);
    auto feed = feedObject("0.9.0");
    latestRelease(feed)["minimum_corvane_capabilities"] = boost::json::object{{"route_control", 3}};
    status = check(feed);
    EXPECT_EQ(status.state, State::incompatible);
    EXPECT_FALSE(status.updateAvailable);

    corvane::testing::writeRaw(paths.distributionState(),
                               R"({"schema_version": 1, "current_version": "1.0", "managed_by": "wayloft"})");
    EXPECT_EQ(checkFailure(feedObject("0.9.0")), "Installed Wayloft version is invalid: 1.0");
}

TEST_F(UpdateManagerTest, StatusRoundTripsThroughItsJSON) {
    const auto status = check(feedObject("0.9.0"));
    EXPECT_EQ(decodeUpdateStatus(writeJSON(toJSON(status))), status);
    // The printed form sorts keys and escapes each "/" as "\/".
    EXPECT_EQ(writeJSON(toJSON(status), kPrintedJSON),
              "{\n  \"compatible\" : true,\n  \"feed_url\" : \"file:\\/\\/\\/srv\\/feed.json\",\n"
              "  \"installed_version\" : \"0.8.4\",\n  \"latest_version\" : \"0.9.0\",\n  \"ownership\" : \"missing\",\n"
              "  \"state\" : \"update-available\",\n  \"update_available\" : true\n}");
}

}  // namespace
