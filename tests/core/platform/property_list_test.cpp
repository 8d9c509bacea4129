#include "core/platform/property_list.hpp"

#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "support/ed25519_signer.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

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

// A FIFO or folder where the domain should be is neither waited on nor replaced.
TEST_F(PropertyListTest, SomethingOtherThanAFileAtTheDomainIsLeftAlone) {
    files::createPrivateDirectories(paths::preferencesDirectory());
    const fs::path fifo = paths::preferencesDirectory() / "fifo.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UserDefaults defaults("fifo");
    EXPECT_EQ(defaults.value("a"), std::nullopt);
    EXPECT_EQ(plist::readFile(fifo), std::nullopt);
    try {
        defaults.set("a", "b");
        FAIL() << "written over a FIFO";
    } catch (const plist::PropertyListError& error) {
        EXPECT_STREQ(error.what(), "Could not write domain fifo; exiting");
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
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

// `number` big-endian in `width` bytes, zeros ahead of the low 8.
std::string bigEndian(std::uint64_t number, unsigned width) {
    std::string out;
    for (unsigned i = width; i-- > 0;) out += static_cast<char>(i < 8 ? (number >> (8 * i)) & 0xFF : 0);
    return out;
}

// The trailer of a binary list as written; unset fields are what a writer makes of the objects.
struct Trailer {
    unsigned offsetSize = 1;
    unsigned referenceSize = 1;
    std::optional<std::uint64_t> objects = std::nullopt;
    std::optional<std::uint64_t> top = std::nullopt;
    std::optional<std::uint64_t> table = std::nullopt;
    // Written in place of the second object's offset.
    std::optional<std::uint64_t> secondOffset = std::nullopt;
};

// bplist00 of the objects as given, then their offset table and the trailer.
std::string binaryList(const std::vector<std::string>& objects, const Trailer& trailer = {}) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    if (trailer.secondOffset) offsets.at(1) = *trailer.secondOffset;
    const std::uint64_t table = out.size();
    for (const auto offset : offsets) out += bigEndian(offset, trailer.offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(trailer.offsetSize);
    out += static_cast<char>(trailer.referenceSize);
    out += bigEndian(trailer.objects.value_or(objects.size()), 8);
    out += bigEndian(trailer.top.value_or(0), 8);
    out += bigEndian(trailer.table.value_or(table), 8);
    return out;
}

// A binary property list of one dictionary {key: value}; a wide text is written as UTF-16, the
// other as ASCII bytes, each as it is given (a NUL included). Its length is written in the
// marker, or with lengthPower as an integer object of 2^lengthPower bytes after it. The value's
// reference is 2 unless given.
struct BinaryText {
    std::string text;
    bool wide = false;
    std::optional<unsigned> lengthPower = std::nullopt;
};
std::string binaryDictionary(const BinaryText& key, const BinaryText& value, const Trailer& trailer = {},
                             std::uint64_t valueReference = 2) {
    std::vector<std::string> objects{"\xD1" + bigEndian(1, trailer.referenceSize) +
                                     bigEndian(valueReference, trailer.referenceSize)};
    for (const auto* text : {&key, &value}) {
        std::string object;
        const char kind = text->wide ? 0x60 : 0x50;
        if (text->lengthPower) {
            object += static_cast<char>(kind | 0xF);
            object += static_cast<char>(0x10 | *text->lengthPower);
            object += bigEndian(text->text.size(), 1u << *text->lengthPower);
        } else {
            object += static_cast<char>(kind | text->text.size());
        }
        for (const char c : text->text) {
            if (text->wide) object += '\0';
            object += c;
        }
        objects.push_back(object);
    }
    return binaryList(objects, trailer);
}

// `levels` arrays each holding the next, the last holding the text "x".
std::string nestedArrays(std::size_t levels) {
    std::vector<std::string> objects;
    for (std::size_t i = 1; i <= levels; ++i) objects.push_back("\xA1" + bigEndian(i, 2));
    objects.push_back("\x51x");
    return binaryList(objects, {.offsetSize = 4, .referenceSize = 2});
}

TEST_F(PropertyListTest, BinaryFixtureReadsAsWritten) {
    files::createPrivateDirectories(folder);
    testing::writeRaw(folder / "b.plist", binaryDictionary({"key"}, {"value", true}));
    EXPECT_EQ(plist::readFile(folder / "b.plist"), boost::json::parse(R"({"key":"value"})"));
    // Every length width up to 8 bytes reads as the text it bounds.
    for (const unsigned power : {0u, 1u, 2u, 3u}) {
        testing::writeRaw(folder / "b.plist", binaryDictionary({"key", false, power}, {"value", true, power}));
        EXPECT_EQ(plist::readFile(folder / "b.plist"), boost::json::parse(R"({"key":"value"})")) << power;
    }
    // So do offsets and references of every width up to 8 bytes.
    for (unsigned size = 1; size <= 8; ++size) {
        for (const Trailer& trailer : {Trailer{.offsetSize = size}, Trailer{.referenceSize = size}}) {
            testing::writeRaw(folder / "b.plist", binaryDictionary({"key"}, {"value", true}, trailer));
            EXPECT_EQ(plist::readFile(folder / "b.plist"), boost::json::parse(R"({"key":"value"})")) << size;
        }
    }
    // One key object shared by two dictionaries, as writers share equal texts.
    testing::writeRaw(folder / "b.plist", binaryList({"\xA2\x01\x02", "\xD1\x03\x04", "\xD1\x03\x04", "\x51k", "\x51v"}));
    EXPECT_EQ(plist::readFile(folder / "b.plist"), boost::json::parse(R"([{"k":"v"},{"k":"v"}])"));
    // Nesting up to the reader's limit.
    testing::writeRaw(folder / "b.plist", nestedArrays(512));
    EXPECT_TRUE(plist::readFile(folder / "b.plist").has_value());
}

// Setting `key` in the Xcode domain written as `bytes` is refused with `refusal`, and the file
// stays byte for byte as it was.
void expectChangeRefused(const std::string& bytes, const std::string& key, const char* refusal) {
    try {
        UserDefaults("com.apple.dt.Xcode").set(key, " ");
        FAIL() << "rewritten";
    } catch (const plist::PropertyListError& error) {
        EXPECT_STREQ(error.what(), refusal);
    }
    EXPECT_EQ(testing::readAll(paths::preferencesDirectory() / "com.apple.dt.Xcode.plist"), bytes);
}
constexpr const char* unreadableXcodeDomain =
    "The preferences of domain com.apple.dt.Xcode could not be read; they were left unchanged.";

// libplist keeps a NUL inside a UTF-16 or XML string and asserts when asked for it as a C string,
// and cuts an ASCII one short without a word: every form is a damaged domain.
TEST_F(PropertyListTest, TextHoldingANulIsADamagedDomain) {
    const std::string nul("a\0b", 3);
    const std::string xmlHead = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>IDEChatClaudeAgentAPIKeyOverride</key>"
                                "<string> </string>";
    const std::pair<const char*, std::string> cases[] = {
        {"XML string", xmlHead + "<key>k</key><string>" + nul + "</string></dict></plist>"},
        {"XML key", xmlHead + "<key>" + nul + "</key><string>v</string></dict></plist>"},
        {"ASCII string", binaryDictionary({"k"}, {nul})},
        {"UTF-16 string", binaryDictionary({"k"}, {nul, true})},
        {"ASCII key", binaryDictionary({nul}, {"v"})},
        {"UTF-16 key", binaryDictionary({nul, true}, {"v"})},
        // libplist reads lengths written in 16 or 32 bytes too (an Xcode domain made this way
        // aborted `config status`, or lost its key's tail on `config install`).
        {"UTF-16 key, length in 16 bytes",
         testing::bytesFromHex("62706c6973743030d101026f14000000000000000000000000000000030061000000625176080b2300"
                               "00000000000101000000000000000300000000000000000000000000000025")},
        {"ASCII key, length in 32 bytes", binaryDictionary({nul, false, 5}, {"v"})},
        {"UTF-16 string, length in 16 bytes", binaryDictionary({"k"}, {nul, true, 4})},
        // libplist reads offsets of 9 or more bytes by their low bytes (an Xcode domain made this
        // way aborted `config status`, or lost its value's tail on `config install`).
        {"UTF-16 key, offsets in 9 bytes", binaryDictionary({nul, true}, {"v"}, {.offsetSize = 9})},
        {"UTF-16 key, offsets in 16 bytes", binaryDictionary({nul, true}, {"v"}, {.offsetSize = 16})},
        {"UTF-16 key, offsets in 32 bytes", binaryDictionary({nul, true}, {"v"}, {.offsetSize = 32})},
        {"ASCII string, offsets in 16 bytes", binaryDictionary({"k"}, {nul}, {.offsetSize = 16})},
        // Every other trailer form the walk cannot follow is damage too, whatever libplist makes of it.
        {"UTF-16 key, offsets in 0 bytes", binaryDictionary({nul, true}, {"v"}, {.offsetSize = 0})},
        {"UTF-16 key, references in 0 bytes", binaryDictionary({nul, true}, {"v"}, {.referenceSize = 0})},
        {"UTF-16 key, references in 9 bytes", binaryDictionary({nul, true}, {"v"}, {.referenceSize = 9})},
        {"UTF-16 key, references in 16 bytes", binaryDictionary({nul, true}, {"v"}, {.referenceSize = 16})},
        {"UTF-16 key, no objects", binaryDictionary({nul, true}, {"v"}, {.objects = 0})},
        {"UTF-16 key, more objects than the table holds", binaryDictionary({nul, true}, {"v"}, {.objects = 4})},
        {"UTF-16 key, a reference past the count", binaryDictionary({nul, true}, {"v"}, {}, 3)},
        {"UTF-16 key, top object past the count", binaryDictionary({nul, true}, {"v"}, {.top = 3})},
        {"UTF-16 key, table in the header", binaryDictionary({nul, true}, {"v"}, {.table = 7})},
        {"UTF-16 key, table past the end", binaryDictionary({nul, true}, {"v"}, {.table = 1u << 20})},
        {"UTF-16 key, its offset in the trailer", binaryDictionary({nul, true}, {"v"}, {.secondOffset = 40})},
        {"UTF-16 key, a cycle", binaryDictionary({nul, true}, {"v"}, {}, 0)},
    };
    const fs::path file = paths::preferencesDirectory() / "com.apple.dt.Xcode.plist";
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        testing::writeRaw(file, bytes);
        EXPECT_THROW(plist::readFile(file), plist::PropertyListError);
        UserDefaults defaults("com.apple.dt.Xcode");
        EXPECT_EQ(defaults.value("IDEChatClaudeAgentAPIKeyOverride"), std::nullopt);
        EXPECT_EQ(defaults.value("k"), std::nullopt);
        EXPECT_THROW(defaults.set("IDEChatClaudeAgentAPIKeyOverride", " "), plist::PropertyListError);
        EXPECT_THROW(defaults.remove("IDEChatClaudeAgentAPIKeyOverride"), plist::PropertyListError);
        EXPECT_EQ(testing::readAll(file), bytes);
    }
}

// libplist reads these forms, some by part of their entries only: what the walk cannot follow
// whole is damage even when every text is sound, and a change leaves it as it was.
TEST_F(PropertyListTest, ABinaryListTheWalkCannotFollowIsDamaged) {
    const std::pair<const char*, std::string> cases[] = {
        {"offsets in 16 bytes", binaryDictionary({"k"}, {"v"}, {.offsetSize = 16})},
        {"references in 9 bytes", binaryDictionary({"k"}, {"v"}, {.referenceSize = 9})},
        {"a count in 16 bytes", binaryList({"\xDF\x14" + bigEndian(1, 16) + "\x01\x02", "\x51k", "\x51v"})},
        {"nested past the limit", nestedArrays(513)},
    };
    const fs::path file = paths::preferencesDirectory() / "com.apple.dt.Xcode.plist";
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        testing::writeRaw(file, bytes);
        EXPECT_THROW(plist::readFile(file), plist::PropertyListError);
        EXPECT_EQ(UserDefaults("com.apple.dt.Xcode").value("k"), std::nullopt);
        expectChangeRefused(bytes, "IDEChatClaudeAgentAPIKeyOverride", unreadableXcodeDomain);
    }
}

// The binary writer cuts a key or string at its first byte that is not UTF-8: a rewrite would lose
// a key ("Theme\xD9" becomes "Theme") or cut a string short.
TEST_F(PropertyListTest, DomainThatCannotBeWrittenBackIsLeftUnchanged) {
    const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                            "<key>Theme\xD9</key><string>Dark</string><key>Theme</key><string>Light</string>"
                            "<key>Menu</key><string>caf\xE9 menu</string></dict></plist>";
    const std::pair<const char*, std::string> cases[] = {
        {"key", xml},
        {"string", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Menu</key><string>caf\xE9 menu</string>"
                   "</dict></plist>"},
    };
    const fs::path file = paths::preferencesDirectory() / "com.apple.dt.Xcode.plist";
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        testing::writeRaw(file, bytes);
        UserDefaults defaults("com.apple.dt.Xcode");
        // Reading is fine: the bytes are kept as they are.
        EXPECT_EQ(defaults.value("Menu"), boost::json::value(boost::json::string("caf\xE9 menu")));
        expectChangeRefused(bytes, "IDEChatClaudeAgentAPIKeyOverride",
                            "The preferences of domain com.apple.dt.Xcode hold text that is not UTF-8; "
                            "they were left unchanged.");
    }
    // Text we would write ourselves is held to the same rule.
    EXPECT_THROW(plist::writeFile(folder / "k.plist", boost::json::object{{"k\xFF", 1}}), plist::PropertyListError);
    EXPECT_THROW(plist::writeFile(folder / "s.plist", boost::json::array{"caf\xE9"}, true), plist::PropertyListError);
    EXPECT_FALSE(fs::exists(folder / "k.plist"));
}

// A binary list can name one key twice in a dictionary. One reader would see the first value and
// another the last, and a change would leave the other standing: such a list is damaged.
TEST_F(PropertyListTest, ADictionaryNamingAKeyTwiceIsDamaged) {
    // {K: "a", K: "b"}, both entries naming the one key object.
    std::string bytes = "bplist00";
    bytes += std::string("\xD2\x01\x01\x02\x03", 5) + "\x51K" + "\x51" "a" + "\x51" "b";
    bytes += std::string("\x08\x0D\x0F\x11", 4);
    bytes += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x04" + std::string(8, '\0') +
             std::string(7, '\0') + "\x13";
    const fs::path file = paths::preferencesDirectory() / "com.apple.dt.Xcode.plist";
    testing::writeRaw(file, bytes);
    EXPECT_THROW(plist::readFile(file), plist::PropertyListError);
    EXPECT_EQ(UserDefaults("com.apple.dt.Xcode").value("K"), std::nullopt);
    expectChangeRefused(bytes, "K", unreadableXcodeDomain);
}

// Dates, data, identifiers and every number keep their kinds and values when another key changes.
TEST_F(PropertyListTest, WritingOneKeyChangesOnlyThatKey) {
    const fs::path file = paths::preferencesDirectory() / "com.apple.dt.Xcode.plist";
    testing::writeRaw(file, R"(<?xml version="1.0"?><plist version="1.0"><dict>
        <key>When</key><date>2026-03-01T12:00:00Z</date>
        <key>Blob</key><data>AAEC</data>
        <key>Negative</key><integer>-12</integer>
        <key>Ratio</key><real>0.5</real>
        <key>Nested</key><dict><key>List</key><array><date>2001-01-01T00:00:00Z</date><string>caf&#233;</string></array></dict>
        </dict></plist>)");
    plist::ReadOptions typed;
    typed.typedDataAndDates = true;
    const auto before = plist::readFile(file, typed).value();
    UserDefaults("com.apple.dt.Xcode").set("IDEChatClaudeAgentAPIKeyOverride", " ");
    auto after = plist::readFile(file, typed).value();
    EXPECT_EQ(testing::readAll(file).rfind("bplist00", 0), 0u);
    EXPECT_EQ(after.as_object().at("IDEChatClaudeAgentAPIKeyOverride"), " ");
    after.as_object().erase("IDEChatClaudeAgentAPIKeyOverride");
    EXPECT_EQ(after, before) << boost::json::serialize(after);
    EXPECT_TRUE(plist::isDate(after.at("When")));
    EXPECT_TRUE(plist::isData(after.at("Blob")));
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
