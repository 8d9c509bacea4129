/*
 * Checks ACPRegistrationManager, which keeps one property-list file in an ACP directory under the
 * home root pointing at the app's agent executable. status scans the .plist files for a matching
 * registration. registerAgent creates, updates or adopts one, but first throws
 * UnsupportedXcodeBuild unless the given build is supported. remove deletes the first match. The
 * tests write raw files into the directory to drive matching, skipping and error paths.
 */
#include "core/config/acp_registration_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/property_list.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using State = ACPRegistrationManager::State;

// The keys are written in sorted order, and extra is appended after name so tests can add unknown
// keys.
std::string registrationXml(const std::string& name, const std::string& agent, const std::string& arguments = "<array/>",
                            const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>agent</key><string>" + agent + "</string><key>arguments</key>" + arguments +
           "<key>environment</key><dict/><key>name</key><string>" + name + "</string>" + extra + "</dict></plist>\n";
}

class ACPRegistrationManagerTest : public ::testing::Test {
protected:
    // Every path derives from the TempHome root, so the tests touch only that tree.
    fs::path directory() const { return ACPRegistrationManager::defaultACPDirectoryURL(home.root()); }
    std::string executable() const { return ACPRegistrationManager::defaultExecutablePath(home.root()); }
    ACPRegistrationManager manager() const {
        return ACPRegistrationManager(directory(), std::string(ACPRegistrationManager::defaultAgentName), executable(),
                                      ACPRegistrationManager::supportedXcodeBuilds());
    }
    fs::path put(const std::string& name, const std::string& content) {
        testing::writeRaw(directory() / name, content);
        return directory() / name;
    }

    testing::TempHome home;
    // The tests treat this build as supported, so it must be among supportedXcodeBuilds().
    const std::optional<std::string> supported = std::string("27A5194q");
};

TEST_F(ACPRegistrationManagerTest, RegisterCreatesThenUpdatesOneXmlFile) {
    const auto none = manager().status(supported);
    EXPECT_EQ(none.state, State::notRegistered);
    EXPECT_EQ(none.plistPath, std::nullopt);
    EXPECT_TRUE(none.automaticRegistrationSupported);
    // Removing with nothing registered reports removed as false instead of throwing.
    EXPECT_FALSE(manager().remove(std::nullopt).removed);

    const auto created = manager().registerAgent(supported);
    EXPECT_TRUE(created.created);
    EXPECT_FALSE(created.updated || created.adopted);
    EXPECT_TRUE(created.status.isRegistered());
    const auto names = testing::namesIn(directory());
    ASSERT_EQ(names.size(), 1u);
    // The name is 36 characters plus ".plist". The lambda upper-cases the name and expects it
    // unchanged, so those 36 characters contain no lowercase letters.
    EXPECT_EQ(names[0].size(), 36u + 6u);
    EXPECT_EQ(names[0], [&] {
        std::string upper = names[0];
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper.substr(0, 36) + ".plist";
    }());
    EXPECT_EQ(created.status.plistPath, (directory() / names[0]).string());

    const auto written = testing::readAll(directory() / names[0]);
    EXPECT_NE(written.find("<?xml"), std::string::npos);
    // The file holds exactly four keys: our executable, empty arguments, an empty environment and
    // the name Corvane.
    const auto value = plist::readFile(directory() / names[0]);
    EXPECT_EQ(*value, (boost::json::value{{"agent", executable()},
                                          {"arguments", boost::json::array()},
                                          {"environment", boost::json::object()},
                                          {"name", "Corvane"}}));
    struct stat info {};
    ASSERT_EQ(::stat((directory() / names[0]).c_str(), &info), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second call finds the same file and reports updated instead of creating another one.
    const auto again = manager().registerAgent(supported);
    EXPECT_FALSE(again.created);
    EXPECT_TRUE(again.updated);
    EXPECT_FALSE(again.adopted);
    EXPECT_EQ(again.status.plistPath, created.status.plistPath);
}

TEST_F(ACPRegistrationManagerTest, UnsupportedBuildsTouchNothing) {
    struct Row {
        std::optional<std::string> build;
        std::string message;
    };
    // An empty string counts as no build. A leading space is not trimmed, so it shows in the
    // rejection message.
    const Row rows[] = {
        {std::nullopt, "No supported Xcode 27 build was detected for automatic ACP registration."},
        {"", "No supported Xcode 27 build was detected for automatic ACP registration."},
        {"27A0000x", "Xcode build 27A0000x is not enabled for automatic ACP registration."},
        {" 27A5194q", "Xcode build  27A5194q is not enabled for automatic ACP registration."},
    };
    for (const auto& row : rows) {
        try {
            manager().registerAgent(row.build);
            ADD_FAILURE() << "registered for " << row.build.value_or("(none)");
        } catch (const ACPRegistrationManager::UnsupportedXcodeBuild& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
            EXPECT_EQ(error.build, row.build);
        }
        // Rejection happens before the directory is created.
        EXPECT_FALSE(fs::exists(directory()));
        EXPECT_FALSE(manager().status(row.build).automaticRegistrationSupported);
    }
}

TEST_F(ACPRegistrationManagerTest, MatchingRegistrations) {
    // Stale: named ours, another executable; rewritten in place, extra keys dropped.
    const auto stale = put("B.plist", registrationXml("Corvane", "/old/agent", "<array><string>-v</string></array>",
                                                      "<key>extra</key><true/>"));
    auto status = manager().status(supported);
    // The match carries our name but another executable, and status reports that executable's
    // path.
    EXPECT_EQ(status.state, State::stalePath);
    EXPECT_EQ(status.registeredExecutablePath, "/old/agent");
    const auto adopted = manager().registerAgent(supported);
    // Adopting rewrites the file in place with our executable, dropping the extra key and the
    // arguments so that four keys remain.
    EXPECT_TRUE(adopted.updated && adopted.adopted);
    EXPECT_EQ(adopted.status.plistPath, stale.string());
    EXPECT_EQ(plist::readFile(stale)->as_object().size(), 4u);
    EXPECT_EQ(plist::readFile(stale)->at("arguments").as_array().size(), 0u);

    // Another name pointing to our executable sorts first: it is the match, and gets our name.
    const auto renamed = put(".A.plist", registrationXml("Other", executable()));
    // A file whose name starts with a dot is still scanned, and pointing at our executable makes
    // the state registered.
    status = manager().status(supported);
    EXPECT_EQ(status.state, State::registered);
    EXPECT_EQ(status.plistPath, renamed.string());
    const auto update = manager().registerAgent(supported);
    EXPECT_TRUE(update.updated);
    // adopted stays false because the match already named our executable, and only its name is
    // rewritten.
    EXPECT_FALSE(update.adopted);
    EXPECT_EQ(plist::readFile(renamed)->at("name"), "Corvane");

    // Removing deletes the first match only; the status then reports the other.
    const auto removal = manager().remove(std::nullopt);
    EXPECT_TRUE(removal.removed);
    EXPECT_EQ(removal.removedPlistPath, renamed.string());
    // After the first match is deleted, status finds the stale file that remained.
    EXPECT_EQ(removal.status.plistPath, stale.string());
    EXPECT_FALSE(fs::exists(renamed));
}

TEST_F(ACPRegistrationManagerTest, FilesThatAreNotRegistrationsAreSkipped) {
    // Ten entries follow, and each must be ignored: odd arguments or environment, a missing key,
    // no plist, 2 MiB of spaces, wrong extension case or suffix, an array root, a directory and a
    // symlink.
    put("0.plist", registrationXml("Corvane", executable(), "<array><data>AAAA</data></array>"));
    put("1.plist", "<?xml version=\"1.0\"?><plist><dict><key>agent</key><string>" + executable() +
                       "</string><key>environment</key><dict/><key>name</key><string>Corvane</string></dict></plist>");
    put("2.plist", registrationXml("Corvane", executable()).replace(
                       registrationXml("Corvane", executable()).find("<dict/>"), 7,
                       "<dict><key>K</key><date>2026-01-01T00:00:00Z</date></dict>"));
    put("3.plist", "\x01\x02 not a property list");
    put("4.plist", std::string(2u << 20, ' '));
    put("5.PLIST", registrationXml("Corvane", executable()));
    put("6.plist.bak", registrationXml("Corvane", executable()));
    put("7.plist", "<?xml version=\"1.0\"?><plist><array/></plist>");
    fs::create_directories(directory() / "8.plist");
    ::symlink("/dev/zero", (directory() / "9.plist").c_str());
    EXPECT_EQ(manager().status(supported).state, State::notRegistered);
    const auto result = manager().registerAgent(supported);
    // No candidate counted as a registration, so a new eleventh entry is created rather than one
    // being adopted.
    EXPECT_TRUE(result.created);
    EXPECT_EQ(testing::namesIn(directory()).size(), 11u);
}

TEST_F(ACPRegistrationManagerTest, FileSystemErrorsAreReported) {
    // A file where the folder belongs cannot become the folder, for root too.
    testing::writeRaw(directory(), "");
    try {
        manager().registerAgent(supported);
        ADD_FAILURE() << "registered into a file";
    } catch (const ACPRegistrationManager::UnsupportedXcodeBuild&) {
        ADD_FAILURE() << "wrong error";
    } catch (const std::exception& error) {
        // The error message must include the directory path.
        EXPECT_NE(std::string(error.what()).find(directory().string()), std::string::npos) << error.what();
    }
    fs::remove(directory());
    if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
    put("A.plist", registrationXml("Corvane", executable()));
    ::chmod(directory().c_str(), 0500);
    EXPECT_THROW(manager().remove(std::nullopt), std::runtime_error);
    EXPECT_ANY_THROW(manager().registerAgent(supported));
    ::chmod(directory().c_str(), 0700);
    // Write permission is restored, and the failed remove must have left A.plist in place.
    EXPECT_TRUE(fs::exists(directory() / "A.plist"));
}

}  // namespace
}  // namespace corvane
