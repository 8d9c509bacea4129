// acp register|remove|status through the real binary, with a fake Xcode and xcode-select.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/config/acp_registration_manager.hpp"
#include "core/format/json.hpp"
#include "core/platform/paths.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::runCorvane;

// Wraps dict entries in a minimal plist document, so a fixture Info.plist, version.plist or agent
// registration file can be written from one body string.
std::string plistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// Each test gets its own TempHome. The bin folder under it becomes the child process's PATH, so
// the xcode-select script written there is the one the binary finds.
class ACPCommandTest : public ::testing::Test {
protected:
    ACPCommandTest() {
        bin = home.root() / "bin";
        fs::create_directories(bin);
        // Build 27A5194q is the one the round-trip and adoption tests rely on for automatic
        // registration. Tests that need another build call withBuild again.
        withBuild("27A5194q");
    }

    // A fixture Xcode 27.0 with this build, selected by the fake xcode-select; none: no tool.
    void withBuild(const std::optional<std::string>& build) {
        // The script is removed first, so a nullopt build leaves no xcode-select on PATH; the
        // unsupported-build test expects that case to show as "unknown". A missing file is not an
        // error for fs::remove, so repeated calls work.
        fs::remove(bin / "xcode-select");
        if (build) {
            // Info.plist always says version 27.0, so only the build written to version.plist
            // varies between cases. An empty string writes an empty ProductBuildVersion, which is
            // shown as an empty build.
            const fs::path xcode = home.root() / "Fixture" / "Xcode.app";
            testing::writeRaw(xcode / "Contents" / "Info.plist",
                              plistXml("<key>CFBundleIdentifier</key><string>com.apple.dt.Xcode</string>"
                                       "<key>CFBundleShortVersionString</key><string>27.0</string>"));
            testing::writeRaw(xcode / "Contents" / "version.plist",
                              plistXml("<key>ProductBuildVersion</key><string>" + *build + "</string>"));
            // The script prints the bundle's Contents/Developer path. The build from version.plist
            // appears in status output, so the binary reaches the plists from that path.
            testing::writeRaw(bin / "xcode-select",
                              "#!/bin/sh\nprintf '%s\\n' '" + (xcode / "Contents" / "Developer").string() + "'\n");
            ::chmod((bin / "xcode-select").c_str(), 0755);
        }
    }

    // PATH is set to the bin folder alone, so xcode-select can only be found as the fixture script
    // or not at all.
    testing::ProcessResult run(const std::vector<std::string>& arguments) {
        testing::ProcessOptions options;
        options.environment["PATH"] = bin.string();
        return runCorvane(arguments, options);
    }

    // Requires empty stderr and a JSON envelope on stdout. Keeps the whole envelope in
    // lastEnvelope for the command and next_actions checks, and returns its data object. On a
    // parse failure it records the failure and returns an empty object, so a later at() throws and
    // the test fails.
    boost::json::object data(const testing::ProcessResult& result) {
        EXPECT_EQ(result.err, "");
        auto envelope = json::tryParseObject(result.out);
        EXPECT_TRUE(envelope) << result.out;
        if (!envelope) return {};
        lastEnvelope = *envelope;
        return envelope->at("data").as_object();
    }

    // The expected paths are compared with text the child process prints and with files it writes,
    // so they must resolve to the same home the binary uses.
    fs::path acpDirectory() const { return ACPRegistrationManager::defaultACPDirectoryURL(paths::homeDirectory()); }
    std::string executable() const { return ACPRegistrationManager::defaultExecutablePath(paths::homeDirectory()); }

    testing::TempHome home;
    fs::path bin;
    // Only data() sets it; if a later parse fails, it still holds the previous envelope.
    boost::json::object lastEnvelope;
};

TEST_F(ACPCommandTest, RegisterStatusRemoveRoundTrip) {
    // Before any registration, plain status exits 0 and names the build and the executable that a
    // registration would point at.
    auto status = run({"acp", "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "Corvane ACP agent is not registered.\nXcode build: 27A5194q\nExpected executable: " +
                              executable() + "\n");
    auto statusData = data(run({"acp", "status", "--json"}));
    EXPECT_EQ(statusData.at("status"), "not_registered");
    EXPECT_EQ(statusData.at("registered"), false);
    EXPECT_EQ(statusData.at("xcode_build"), "27A5194q");
    EXPECT_EQ(lastEnvelope.at("command"), "acp status");
    // An unregistered state yields exactly one next action, the register command, marked
    // non-destructive.
    ASSERT_EQ(lastEnvelope.at("next_actions").as_array().size(), 1u);
    EXPECT_EQ(lastEnvelope.at("next_actions").as_array()[0],
              (boost::json::value{{"id", "register_acp_agent"},
                                  {"kind", "cli"},
                                  {"command", "corvane acp register"},
                                  {"message", "Register Corvane as an Xcode ACP agent."},
                                  {"destructive", false}}));

    const auto registered = run({"acp", "register"});
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out, "Corvane ACP agent registered.\nExecutable: " + executable() +
                                  "\nIf Xcode is open, quit and relaunch Xcode for changes to take effect.\n");
    // Register writes exactly one file into the ACP folder. Its name is not fixed here, so it is
    // read back from the folder.
    const auto files = testing::namesIn(acpDirectory());
    ASSERT_EQ(files.size(), 1u);
    const auto plistPath = (acpDirectory() / files[0]).string();

    // A second register finds the existing file and rewrites it. created is false and updated is
    // true, and adopted stays false because that file already pointed at the expected executable.
    const auto again = data(run({"acp", "register", "--json"}));
    EXPECT_EQ(again.at("created"), false);
    EXPECT_EQ(again.at("updated"), true);
    EXPECT_EQ(again.at("adopted"), false);
    EXPECT_EQ(again.at("registered"), true);
    EXPECT_EQ(again.at("status"), "registered");
    EXPECT_EQ(again.at("plist_path"), plistPath.c_str());
    EXPECT_EQ(again.at("expected_executable_path"), executable().c_str());

    // Once registered, status shows the plist path and the envelope lists no next actions.
    status = run({"acp", "status"});
    EXPECT_EQ(status.out, "Corvane ACP agent is registered.\nXcode build: 27A5194q\nExecutable: " + executable() +
                              "\nPlist: " + plistPath + "\n");
    statusData = data(run({"acp", "status", "--json"}));
    EXPECT_EQ(statusData.at("registered"), true);
    EXPECT_EQ(statusData.at("plist_path"), plistPath.c_str());
    EXPECT_TRUE(lastEnvelope.at("next_actions").as_array().empty());

    const auto removed = run({"acp", "remove"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "Corvane ACP agent registration removed. If Xcode is open, quit and relaunch Xcode for "
                           "changes to take effect.\n");
    // Removing twice is not an error: exit 0 and a no-change message. The JSON form leaves out
    // removed_plist_path when nothing was removed.
    const auto nothing = run({"acp", "remove"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out, "Corvane ACP agent was not registered. No changes made.\n");
    const auto nothingData = data(run({"acp", "remove", "--json"}));
    EXPECT_EQ(nothingData.at("removed"), false);
    EXPECT_EQ(nothingData.at("status"), "not_registered");
    EXPECT_FALSE(nothingData.contains("removed_plist_path"));
}

TEST_F(ACPCommandTest, StaleRegistrationIsAdopted) {
    // A registration named Corvane whose agent points at another executable stands for an outdated
    // install.
    const auto file = acpDirectory() / "OLD.plist";
    testing::writeRaw(file, plistXml("<key>agent</key><string>/old/corvane-agent</string><key>arguments</key><array/>"
                                     "<key>environment</key><dict/><key>name</key><string>Corvane</string>"));
    // Status calls it stale_path, prints both paths, and offers one next action.
    const auto status = run({"acp", "status"});
    EXPECT_EQ(status.out, "Corvane ACP agent is registered with a stale executable path.\nXcode build: 27A5194q\n"
                          "Current: /old/corvane-agent\nExpected: " + executable() +
                              "\nRun 'corvane acp register' to update it.\n");
    const auto statusData = data(run({"acp", "status", "--json"}));
    EXPECT_EQ(statusData.at("status"), "stale_path");
    EXPECT_EQ(statusData.at("registered_executable_path"), "/old/corvane-agent");
    EXPECT_EQ(lastEnvelope.at("next_actions").as_array().size(), 1u);

    // Register rewrites that same OLD.plist rather than adding a file, so adopted and updated are
    // both true.
    const auto adopted = data(run({"acp", "register", "--json"}));
    EXPECT_EQ(adopted.at("adopted"), true);
    EXPECT_EQ(adopted.at("updated"), true);
    EXPECT_EQ(adopted.at("plist_path"), file.string().c_str());

    // Removal deletes the adopted file, and the JSON still reports the selected build.
    const auto removed = data(run({"acp", "remove", "--json"}));
    EXPECT_EQ(removed.at("removed"), true);
    EXPECT_EQ(removed.at("removed_plist_path"), file.string().c_str());
    EXPECT_EQ(removed.at("xcode_build"), "27A5194q");
}

TEST_F(ACPCommandTest, UnsupportedBuildsFailRegistrationButNotRemoval) {
    // The hint repeats the executable path so a user can add the agent by hand.
    const std::string hint = "\n  Hint: Use Xcode Settings -> Intelligence -> Agents to add Corvane manually. "
                             "Executable: " + executable() + "\n";
    struct Row {
        std::optional<std::string> build;
        std::string shown;
    };
    // Three cases: no xcode-select (shown as "unknown"), build 27A0000x, and an empty build shown
    // as an empty string. Each must fail registration with E051 while status still answers.
    const Row rows[] = {{std::nullopt, "unknown"}, {"27A0000x", "27A0000x"}, {"", ""}};
    for (const auto& row : rows) {
        withBuild(row.build);
        const auto result = run({"acp", "register"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Error [E051]: Automatic ACP registration is not enabled for Xcode build " + row.shown + "." + hint);
        // The refusal happens before the ACP folder is ever created.
        EXPECT_FALSE(fs::exists(acpDirectory()));
        // Status still answers, with exit 0.
        const auto status = run({"acp", "status"});
        EXPECT_EQ(status.status, 0);
        // In the status text, index 1 is the "Xcode build:" line.
        EXPECT_EQ(testing::lines(status.out).at(1), "Xcode build: " + row.shown);
    }
    // After the loop, the empty-build case is still selected. In JSON mode the failure goes to
    // stdout as an envelope with ok false and a recoverable E051, and stderr stays empty.
    const auto json = run({"acp", "register", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    const auto envelope = json::tryParseObject(json.out).value();
    EXPECT_EQ(envelope.at("ok"), false);
    EXPECT_EQ(envelope.at("command"), "acp register");
    EXPECT_EQ(envelope.at("error").at("code"), "E051");
    EXPECT_EQ(envelope.at("error").at("recoverable"), true);

    // With no Xcode at all, a registration pointing at the expected executable is still removed,
    // so removal does not depend on the build check.
    withBuild(std::nullopt);
    testing::writeRaw(acpDirectory() / "A.plist",
                      plistXml("<key>agent</key><string>" + executable() + "</string><key>arguments</key><array/>"
                               "<key>environment</key><dict/><key>name</key><string>Corvane</string>"));
    const auto removed = run({"acp", "remove"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(fs::exists(acpDirectory() / "A.plist"));
}

TEST_F(ACPCommandTest, UnwritableAgentFolderFails) {
    // A file where the folder belongs cannot be created into, for root too.
    testing::writeRaw(acpDirectory(), "");
    // With a regular file where the ACP folder belongs, register fails with E052. The text form
    // starts with that prefix and carries a hint naming the folder.
    const auto text = run({"acp", "register"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err.rfind("Error [E052]: Failed to register Corvane ACP agent: ", 0), 0u) << text.err;
    EXPECT_NE(text.err.find("\n  Hint: Check permissions under ~/Library/Developer/Xcode/CodingAssistant/ACP.\n"),
              std::string::npos);
    const auto json = run({"acp", "register", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    // A JSON failure is exactly one line on stdout.
    EXPECT_EQ(testing::lines(json.out).size(), 1u);
    EXPECT_EQ(json::tryParseObject(json.out).value().at("error").at("code"), "E052");
    // The blocking file is deleted so writeRaw below can create the real folder.
    fs::remove(acpDirectory());

    // The rest needs a folder whose entries cannot be deleted. Mode 0500 gives that only to a
    // non-root user.
    if (::geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
    testing::writeRaw(acpDirectory() / "A.plist",
                      plistXml("<key>agent</key><string>" + executable() + "</string><key>arguments</key><array/>"
                               "<key>environment</key><dict/><key>name</key><string>Corvane</string>"));
    ::chmod(acpDirectory().c_str(), 0500);
    // The folder mode is restored right after the run, before any assertion, so the plain-text
    // removal below and TempHome's cleanup can proceed. In JSON mode the blocked deletion yields
    // E053.
    const auto removal = run({"acp", "remove", "--json"});
    ::chmod(acpDirectory().c_str(), 0700);
    EXPECT_EQ(removal.status, 1);
    EXPECT_EQ(removal.err, "");
    EXPECT_EQ(json::tryParseObject(removal.out).value().at("error").at("code"), "E053");
    // With the folder writable again, plain-text removal exits 0.
    const auto removalText = run({"acp", "remove"});
    EXPECT_EQ(removalText.status, 0);
}

TEST_F(ACPCommandTest, GroupIsHiddenButRuns) {
    // The acp group is left out of root help; any occurrence of "acp" in that text fails this
    // check.
    const auto root = run({"--help"});
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.out.find("acp"), std::string::npos) << root.out;
    // Both bare "acp" and "acp --help" exit 0 and print the three subcommands and the group
    // description.
    for (const auto& arguments : {std::vector<std::string>{"acp"}, std::vector<std::string>{"acp", "--help"}}) {
        const auto group = run(arguments);
        EXPECT_EQ(group.status, 0);
        for (const char* word : {"register", "remove", "status"}) EXPECT_NE(group.out.find(word), std::string::npos);
        EXPECT_NE(group.out.find("Manage Xcode ACP agent registration for Corvane."), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane
