#include "core/platform/property_list.hpp"

#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class PropertyListTest : public ::testing::Test {
protected:
    testing::TempHome home;
    fs::path folder = home.root() / "plists";
};

const boost::json::value sample = boost::json::parse(R"({
    "name": "Corvane \u00e9 \/ <&>",
    "count": 42,
    "negative": -7,
    "ratio": 0.25,
    "on": true,
    "off": false,
    "list": [1, "two", [3.5], {"k": "v"}],
    "nested": {"z": 1, "a": {"deep": "yes"}},
    "empty": {}
})");

TEST_F(PropertyListTest, RoundTripsBinaryAndXml) {
    for (const bool xml : {false, true}) {
        const fs::path file = folder / (xml ? "x.plist" : "b.plist");
        plist::writeFile(file, sample, xml);
        const auto bytes = testing::fileBytes(file);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->rfind(xml ? "<?xml" : "bplist00", 0), 0u);
        EXPECT_EQ(testing::fileMode(file), 0600u);
        EXPECT_EQ(testing::fileMode(folder), 0700u);
        const auto back = plist::readFile(file);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, sample) << boost::json::serialize(*back);
        // Member order survives as well.
        EXPECT_EQ(boost::json::serialize(*back), boost::json::serialize(sample));
    }
}

TEST_F(PropertyListTest, ReadsAHandWrittenXmlFile) {
    files::createPrivateDirectories(folder);
    const fs::path file = folder / "hand.plist";
    files::writeAtomically(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>corvane.upstreamAPIBaseURL.openai</key>
	<string>https://api.openai.com/v1</string>
	<key>when</key>
	<date>2026-03-01T12:00:00Z</date>
	<key>blob</key>
	<data>
	Zm9v
	YmFy
	</data>
	<key>port</key>
	<integer>4000</integer>
	<key>below</key>
	<integer>-12</integer>
	<key>scale</key>
	<real>1.5</real>
	<key>enabled</key>
	<true/>
	<key>items</key>
	<array>
		<string>a &amp; b</string>
		<false/>
	</array>
</dict>
</plist>
)");
    const auto value = plist::readFile(file);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, boost::json::parse(R"({
        "corvane.upstreamAPIBaseURL.openai": "https://api.openai.com/v1",
        "when": "2026-03-01T12:00:00Z",
        "blob": "Zm9vYmFy",
        "port": 4000,
        "below": -12,
        "scale": 1.5,
        "enabled": true,
        "items": ["a & b", false]
    })"));
}

TEST_F(PropertyListTest, MissingIsNothingAndDamagedIsAnError) {
    EXPECT_EQ(plist::readFile(folder / "missing.plist"), std::nullopt);
    files::createPrivateDirectories(folder);
    const char* damaged[] = {"not a plist", "bplist00\x01\x02garbage",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>", ""};
    for (const char* contents : damaged) {
        files::writeAtomically(folder / "bad.plist", contents);
        EXPECT_THROW(plist::readFile(folder / "bad.plist"), plist::PropertyListError) << contents;
    }
}

TEST_F(PropertyListTest, RefusesValuesAPropertyListCannotHold) {
    EXPECT_THROW(plist::writeFile(folder / "n.plist", boost::json::parse(R"({"a":null})")), plist::PropertyListError);
    EXPECT_THROW(plist::writeFile(folder / "u.plist", boost::json::value(std::uint64_t{1} << 63)), plist::PropertyListError);
    EXPECT_FALSE(fs::exists(folder / "n.plist"));
}

TEST_F(PropertyListTest, UserDefaultsLiveInThePreferencesFolder) {
    UserDefaults defaults("com.hollowmere.Corvane");
    EXPECT_EQ(defaults.path(), home.root() / "home" / "Library" / "Preferences" / "com.hollowmere.Corvane.plist");
    EXPECT_EQ(defaults.string("k"), std::nullopt);
    defaults.set("k", "v");
    defaults.set("n", 3);
    EXPECT_EQ(testing::fileMode(paths::preferencesDirectory()), 0700u);
    EXPECT_EQ(testing::fileMode(defaults.path()), 0600u);
    EXPECT_EQ(testing::fileBytes(defaults.path())->rfind("bplist00", 0), 0u);
    EXPECT_EQ(defaults.string("k"), "v");
    EXPECT_EQ(defaults.string("n"), std::nullopt);  // not a string
    EXPECT_EQ(defaults.value("n"), boost::json::value(3));
    // Another instance sees the same domain.
    EXPECT_EQ(UserDefaults("com.hollowmere.Corvane").string("k"), "v");
    EXPECT_EQ(UserDefaults("other.domain").string("k"), std::nullopt);
}

TEST_F(PropertyListTest, UserDefaultsKeepOtherKeysOnChange) {
    const fs::path file = paths::preferencesDirectory() / "com.apple.dt.Xcode.plist";
    plist::writeFile(file, boost::json::parse(R"({"Existing":"keep","Number":5})"), true);
    UserDefaults defaults("com.apple.dt.Xcode");
    defaults.set("IDEChatClaudeAgentAPIKeyOverride", " ");
    EXPECT_EQ(*plist::readFile(file),
              boost::json::parse(R"({"Existing":"keep","Number":5,"IDEChatClaudeAgentAPIKeyOverride":" "})"));
    EXPECT_TRUE(defaults.remove("IDEChatClaudeAgentAPIKeyOverride"));
    EXPECT_FALSE(defaults.remove("IDEChatClaudeAgentAPIKeyOverride"));
    EXPECT_EQ(*plist::readFile(file), boost::json::parse(R"({"Existing":"keep","Number":5})"));
    EXPECT_FALSE(UserDefaults("never.written").remove("x"));
    EXPECT_FALSE(fs::exists(paths::preferencesDirectory() / "never.written.plist"));
}

TEST_F(PropertyListTest, DamagedDomainIsLeftAloneAndReported) {
    files::createPrivateDirectories(paths::preferencesDirectory());
    const fs::path file = paths::preferencesDirectory() / "broken.plist";
    files::writeAtomically(file, "<plist><dict><key>a</key>");
    UserDefaults defaults("broken");
    EXPECT_EQ(defaults.value("a"), std::nullopt);
    try {
        defaults.set("a", "b");
        FAIL() << "written over a damaged file";
    } catch (const plist::PropertyListError& error) {
        EXPECT_STREQ(error.what(), "The preferences of domain broken could not be read; they were left unchanged.");
    }
    EXPECT_THROW(defaults.remove("a"), plist::PropertyListError);
    EXPECT_EQ(testing::fileBytes(file), "<plist><dict><key>a</key>");
}

TEST_F(PropertyListTest, ThrowingReadAndWriteFailureTexts) {
    UserDefaults defaults("com.example.tool");
    try {
        defaults.read("key");
        FAIL();
    } catch (const plist::PropertyListError& error) {
        EXPECT_STREQ(error.what(), "Domain com.example.tool does not exist");
    }
    defaults.set("other", true);
    try {
        defaults.read("key");
        FAIL();
    } catch (const plist::PropertyListError& error) {
        EXPECT_STREQ(error.what(), "The domain/default pair of (com.example.tool, key) does not exist");
    }
    EXPECT_EQ(defaults.read("other"), boost::json::value(true));

    // A folder where the file should be makes the final replace fail.
    fs::create_directories(paths::preferencesDirectory() / "blocked.plist");
    try {
        UserDefaults("blocked").set("a", 1);
        FAIL();
    } catch (const plist::PropertyListError& error) {
        EXPECT_STREQ(error.what(), "Could not write domain blocked; exiting");
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(PropertyListTypedReadTest, DataAndDatesKeepTheirKindsAndSizeIsCapped) {
    testing::TempHome home;
    const auto path = home.root() / "typed.plist";
    files::writeAtomically(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                 "<key>d</key><data>AAEC</data><key>t</key><date>2026-03-01T12:00:00Z</date>"
                                 "<key>s</key><string>AAEC</string></dict></plist>");
    const auto plain = plist::readFile(path);
    EXPECT_EQ(plain->at("d"), "AAEC");
    EXPECT_EQ(plain->at("t"), "2026-03-01T12:00:00Z");

    plist::ReadOptions options;
    options.typedDataAndDates = true;
    const auto typed = plist::readFile(path, options);
    EXPECT_TRUE(plist::isData(typed->at("d")));
    EXPECT_FALSE(plist::isDate(typed->at("d")));
    EXPECT_TRUE(plist::isDate(typed->at("t")));
    EXPECT_FALSE(typed->at("d").is_string());
    EXPECT_EQ(typed->at("s"), "AAEC");
    EXPECT_FALSE(plist::isData(typed->at("s")));

    options.maxBytes = 16;
    EXPECT_THROW(plist::readFile(path, options), plist::PropertyListError);
    fs::create_directories(home.root() / "folder.plist");
    EXPECT_EQ(plist::readFile(home.root() / "folder.plist", options), std::nullopt);
}

}  // namespace
}  // namespace corvane
