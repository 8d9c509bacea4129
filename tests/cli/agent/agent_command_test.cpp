// agent install|status|remove through a copy of the real binary placed beside a fake launcher,
// with a fake Xcode and xcode-select; the install's download through its work function.
#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/commands/agent/agent_command.hpp"
#include "cli/support/command_failure.hpp"
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/platform/paths.hpp"
#include "support/engine_archive.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Wraps dict entries in a minimal plist document for the fixture Xcode bundle.
std::string plistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// Writes a script and marks it 0755. The default body just exits 0, which is enough for a helper
// that only has to exist and be executable.
void writeExecutable(const fs::path& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
    testing::writeRaw(path, text);
    ::chmod(path.c_str(), 0755);
}

// Sets or clears only the file system's immutable bit, reading the current attribute flags first
// and writing the others back unchanged. Returns false when the file cannot be opened or either
// ioctl fails, as on file systems without the attribute or without the capability to change it.
bool setImmutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Keeps a file from being deleted, for root too (immutable where the file system allows it,
// else a read-only folder, which only binds other users); undone on leaving.
class Undeletable {
public:
    // Tries the immutable bit first. If that fails and the process is not root, it makes the
    // parent folder 0500 instead. As root without immutable support, neither applies and active()
    // is false, so callers skip.
    explicit Undeletable(fs::path file) : file_(std::move(file)) {
        immutable_ = setImmutable(file_, true);
        if (!immutable_ && ::geteuid() != 0) readOnly_ = ::chmod(file_.parent_path().c_str(), 0500) == 0;
    }
    ~Undeletable() { release(); }
    bool active() const { return immutable_ || readOnly_; }
    // Both flags are cleared after undoing, so a second release, such as the destructor's after an
    // explicit call, does nothing.
    void release() {
        if (immutable_) setImmutable(file_, false);
        if (readOnly_) ::chmod(file_.parent_path().c_str(), 0700);
        immutable_ = readOnly_ = false;
    }

private:
    fs::path file_;
    bool immutable_ = false;
    bool readOnly_ = false;
};

// The built binary is copied into app with a corvane-agent script beside it, because install looks
// for the helper next to the program's real file. The bin folder holds only xcode-select and is
// the child's PATH.
class AgentCommandTest : public ::testing::Test {
protected:
    AgentCommandTest() {
        // Every expected path below is built from this one value, so it must match where the child
        // process writes.
        home_ = paths::homeDirectory();
        bin = home.root() / "bin";
        app = home.root() / "app";
        fs::create_directories(bin);
        fs::create_directories(app);
        // The binary is copied rather than linked, so the program's real location is app; one test
        // instead starts it through a symlink.
        fs::copy_file(CORVANE_BINARY, app / "corvane");
        writeExecutable(app / "corvane-agent");
    }

    // A fixture Xcode bundle selected by the fake xcode-select; none: no tool on PATH.
    void withXcode(const std::optional<std::string>& version, const std::string& build = "") {
        // With nullopt there is no xcode-select on PATH. build defaults to empty and goes into
        // version.plist unchanged.
        fs::remove(bin / "xcode-select");
        if (!version) return;
        const fs::path xcode = home.root() / "Fixture" / "Xcode.app";
        testing::writeRaw(xcode / "Contents" / "Info.plist",
                          plistXml("<key>CFBundleIdentifier</key><string>com.apple.dt.Xcode</string>"
                                   "<key>CFBundleShortVersionString</key><string>" + *version + "</string>"));
        testing::writeRaw(xcode / "Contents" / "version.plist",
                          plistXml("<key>ProductBuildVersion</key><string>" + build + "</string>"));
        writeExecutable(bin / "xcode-select",
                        "#!/bin/sh\nprintf '%s\\n' '" + (xcode / "Contents" / "Developer").string() + "'\n");
    }

    // A runtime as an install of the pinned release leaves it, made by hand (no download).
    bool prepareReadyRuntime() {
        // Builds by hand the state an install leaves. It uses the pinned archive for this
        // machine's architecture, and returns false when there is none, in which case callers
        // skip.
        const auto& archives = AgentRuntimeRelease::pinned().archives;
        const auto archive = archives.find(AgentRuntimeManager::currentArchitecture());
        if (archive == archives.end()) return false;
        // The manifest copies the archive hash from the pinned release and hashes the engine
        // script just written, so status can find the two consistent.
        writeExecutable(runtimeRoot() / "opencode", "#!/bin/sh\necho engine\n");
        AgentRuntimeManifest manifest;
        manifest.engine = "opencode";
        manifest.engineVersion = pinnedEngineVersion;
        manifest.architecture = AgentRuntimeManager::currentArchitecture();
        manifest.archiveSHA256 = archive->second.sha256;
        manifest.executableSHA256 = AgentRuntimeManager::sha256(runtimeRoot() / "opencode");
        // Truncated to whole seconds: a time 5.7 s past the minute is stored as 5 s.
        manifest.installedAt = std::chrono::floor<std::chrono::seconds>(dates::now());
        testing::writeRaw(runtimeRoot() / AgentRuntimeManifest::fileName, manifest.encoded());
        // Anything less would send the command to the real registry.
        const bool ready = cli::AgentServices::standard().runtime.status().isReady();
        EXPECT_TRUE(ready);
        return ready;
    }

    // By default it runs the copy in app. Passing another path lets a test start the program
    // through a symlink.
    testing::ProcessResult run(const std::vector<std::string>& arguments, const fs::path& program = {}) {
        testing::ProcessOptions options;
        options.environment["PATH"] = bin.string();
        return testing::runProcess(program.empty() ? app / "corvane" : program, arguments, options);
    }

    // Besides the envelope checks, JSON mode must print exactly one line on stdout.
    boost::json::object data(const testing::ProcessResult& result) {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(testing::lines(result.out).size(), 1u) << result.out;
        const auto envelope = json::tryParseObject(result.out);
        EXPECT_TRUE(envelope) << result.out;
        if (!envelope) return {};
        return envelope->at("data").as_object();
    }

    // The runtime-opencode folder holds the engine and its manifest; bin holds the two links that
    // install creates.
    fs::path corvaneDirectory() const { return home_ / ".corvane"; }
    fs::path runtimeRoot() const { return corvaneDirectory() / "runtime-opencode"; }
    fs::path launcherLink() const { return corvaneDirectory() / "bin" / "corvane-agent"; }
    fs::path cliLink() const { return corvaneDirectory() / "bin" / "corvane"; }
    fs::path acpDirectory() const { return ACPRegistrationManager::defaultACPDirectoryURL(home_); }

    testing::TempHome home;
    fs::path home_;
    fs::path bin;
    fs::path app;
};

TEST_F(AgentCommandTest, GroupsPrintTheirHelp) {
    struct Row {
        std::vector<std::string> arguments;
        std::vector<std::string> words;
    };
    const Row rows[] = {
        {{"agent"}, {"install", "status", "remove", "Manage Corvane Agent mode for supported Xcode installations."}},
        {{"agent", "--help"}, {"install", "status", "remove"}},
        {{"setup"}, {"xcode", "Run guided setup workflows for Corvane."}},
        {{"setup", "xcode", "--help"}, {"--port", "--provider", "--upstream-url", "--key", "--key-stdin", "--model"}},
    };
    for (const auto& row : rows) {
        // Even a bare group name exits 0 and prints its help; every listed word must appear.
        const auto result = run(row.arguments);
        EXPECT_EQ(result.status, 0) << row.arguments[0];
        for (const auto& word : row.words) EXPECT_NE(result.out.find(word), std::string::npos) << word << result.out;
    }
    // The root lists agent after config and setup after auth.
    const auto root = run({"--help"}).out;
    // Matches the word at the start of an indented help entry, so the same word inside a
    // description line does not count. Order asserted: config before agent, agent before auth, and
    // auth before setup.
    const auto at = [&](const std::string& word) { return root.find("\n  " + word + " "); };
    ASSERT_NE(at("agent"), std::string::npos) << root;
    EXPECT_LT(at("config"), at("agent"));
    EXPECT_LT(at("auth"), at("setup"));
    EXPECT_LT(at("agent"), at("auth"));
}

TEST_F(AgentCommandTest, WithoutXcodeStatusIsUnavailableAndInstallRefuses) {
    withXcode(std::nullopt);
    // Without xcode-select, status still exits 0 and reports unavailable. It already names the
    // launcher link under ~/.corvane/bin as the executable.
    const auto text = run({"agent", "status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "Corvane Agent capability: unavailable\nRuntime: not_installed\nRegistration: not_registered\n"
                        "Executable: " + launcherLink().string() + "\n");
    const auto status = data(run({"agent", "status", "--json"}));
    EXPECT_EQ(status, (boost::json::object{{"capability", "unavailable"},
                                           {"runtime", "not_installed"},
                                           {"registration", "not_registered"},
                                           {"manual_registration_required", false},
                                           {"executable_path", launcherLink().string()}}));

    // Install refuses with E054 and a hint, and does not create ~/.corvane.
    const auto install = run({"agent", "install"});
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.out, "");
    EXPECT_EQ(install.err, "Error [E054]: Corvane Agent requires Xcode 27 or newer.\n"
                           "  Hint: Continue using Claude Agent routing on this Mac.\n");
    EXPECT_FALSE(fs::exists(corvaneDirectory()));
}

TEST_F(AgentCommandTest, CapabilityFollowsTheSelectedXcode) {
    struct Row {
        std::string version;
        std::string build;
        std::string capability;
        bool manual;
    };
    // Version 26.4 gives unavailable. Version 27.0 with build 27A5194q allows automatic
    // registration, and with 27A6000b only manual registration, which also sets
    // manual_registration_required. The build is echoed back as xcode_build.
    const Row rows[] = {
        {"26.4", "17E192", "unavailable", false},
        {"27.0", "27A5194q", "automatic_registration", false},
        {"27.0", "27A6000b", "manual_registration", true},
    };
    for (const auto& row : rows) {
        withXcode(row.version, row.build);
        const auto status = data(run({"agent", "status", "--json"}));
        EXPECT_EQ(status.at("capability"), row.capability.c_str()) << row.version << " " << row.build;
        EXPECT_EQ(status.at("manual_registration_required"), row.manual);
        EXPECT_EQ(status.at("xcode_build"), row.build.c_str());
        // Only the unavailable case tries install. No ready runtime is prepared here, and for the
        // other builds install would go on past the capability check.
        if (row.capability != "unavailable") continue;
        // Too old an Xcode refuses the install before anything is touched.
        const auto refused = run({"agent", "install", "--json"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "");
        EXPECT_EQ(json::tryParseObject(refused.out).value().at("error").at("code"), "E054");
        EXPECT_FALSE(fs::exists(corvaneDirectory()));
    }
}

TEST_F(AgentCommandTest, MissingLauncherBesideTheProgramRefusesBeforeTouchingAnything) {
    withXcode("27.0", "27A5194q");
    // The same E055 text is expected for three cases: helper missing, helper not executable, and a
    // helper present only elsewhere.
    const std::string failure = "Error [E055]: The corvane-agent helper is missing beside the Corvane CLI.\n"
                                "  Hint: Reinstall Corvane or build both CLI products before retrying.\n";
    fs::remove(app / "corvane-agent");
    auto result = run({"agent", "install"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, failure);
    EXPECT_FALSE(fs::exists(corvaneDirectory()));

    // Present but not executable.
    testing::writeRaw(app / "corvane-agent", "#!/bin/sh\n");
    ::chmod((app / "corvane-agent").c_str(), 0644);
    // A 0644 file counts as missing.
    EXPECT_EQ(run({"agent", "install"}).err, failure);
    EXPECT_FALSE(fs::exists(corvaneDirectory()));

    // A launcher link in ~/.corvane/bin does not count; reached through a link, the program is
    // looked for beside its real file.
    fs::remove(app / "corvane-agent");
    // The program is started through elsewhere/corvane, a symlink to app/corvane. Neither
    // elsewhere/corvane-agent nor the launcher link in ~/.corvane/bin is accepted, because the
    // helper is sought beside app/corvane.
    const fs::path elsewhere = home.root() / "elsewhere";
    writeExecutable(elsewhere / "corvane-agent");
    fs::create_directories(corvaneDirectory() / "bin");
    fs::create_symlink(elsewhere / "corvane-agent", launcherLink());
    fs::create_symlink(app / "corvane", elsewhere / "corvane");
    result = run({"agent", "install"}, elsewhere / "corvane");
    EXPECT_EQ(result.err, failure);
    // ~/.corvane still holds only the bin folder the test made, so nothing was added.
    EXPECT_EQ(testing::namesIn(corvaneDirectory()), std::vector<std::string>{"bin"});
}

TEST_F(AgentCommandTest, InstallOverAReadyRuntimeLinksAndRegisters) {
    withXcode("27.0", "27A5194q");
    if (!prepareReadyRuntime()) GTEST_SKIP() << "this build pins no archive for its architecture";
    // With the runtime ready, install needs no download. Output is compared byte for byte: one
    // compact line, keys in sorted order, registration automatic.
    const auto result = run({"agent", "install", "--json"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "{\"command\":\"agent install\",\"data\":{\"engine\":\"opencode\",\"engine_version\":\"1.18.4\","
                          "\"executable_path\":\"" + launcherLink().string() +
                              "\",\"registration\":\"automatic\",\"status\":\"installed\"},\"next_actions\":[],"
                              "\"ok\":true,\"schema_version\":1}\n");
    // Both links point at the files in app, not at copies.
    EXPECT_EQ(fs::read_symlink(launcherLink()), app / "corvane-agent");
    EXPECT_EQ(fs::read_symlink(cliLink()), app / "corvane");
    const auto registration = ACPRegistrationManager::defaultExecutablePath(home_);
    // A manager over the same folder, name and expected executable finds the new registration, and
    // its agent is the launcher link.
    const auto match = ACPRegistrationManager(acpDirectory(), "Corvane", registration, {}).matchingRegistration();
    ASSERT_TRUE(match);
    EXPECT_EQ(match->registration.agent, launcherLink().string());

    EXPECT_EQ(run({"agent", "status"}).out, "Corvane Agent capability: automatic_registration\nRuntime: ready\n"
                                            "Registration: registered\nExecutable: " + launcherLink().string() + "\n");
    // Installing again exits 0 and still leaves a single plist.
    const auto again = run({"agent", "install"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Corvane Agent installed and registered. Reopen Xcode Intelligence settings if it does not "
                         "appear immediately.\n");
    EXPECT_EQ(testing::namesIn(acpDirectory()).size(), 1u);
}

TEST_F(AgentCommandTest, UnprovenBuildInstallsAndAsksForManualRegistration) {
    withXcode("27.0", "27A6000b");
    if (!prepareReadyRuntime()) GTEST_SKIP() << "this build pins no archive for its architecture";
    // For build 27A6000b, install sets up the runtime and the launcher link but creates no ACP
    // folder, and tells the user the manual steps with the link's path.
    const auto result = run({"agent", "install"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Corvane Agent runtime installed. In Xcode Settings > Intelligence, add an agent named Corvane "
                          "with executable " + launcherLink().string() +
                              ". Leave Interpreter, Arguments, and Environment empty. Reopen Xcode Intelligence "
                              "settings afterward.\n");
    EXPECT_TRUE(fs::is_symlink(launcherLink()));
    EXPECT_FALSE(fs::exists(acpDirectory()));
    // Status then reports not_registered, while a repeat install in JSON mode names the
    // registration as manual_required.
    const auto status = data(run({"agent", "status", "--json"}));
    EXPECT_EQ(status.at("registration"), "not_registered");
    EXPECT_EQ(status.at("runtime"), "ready");
    EXPECT_EQ(data(run({"agent", "install", "--json"})).at("registration"), "manual_required");
}

TEST_F(AgentCommandTest, RemoveUndoesEverythingButTheProfile) {
    withXcode("27.0", "27A5194q");
    if (!prepareReadyRuntime()) GTEST_SKIP() << "this build pins no archive for its architecture";
    ASSERT_EQ(run({"agent", "install"}).status, 0);
    // A file elsewhere in ~/.corvane must survive removal.
    const fs::path profileFile = corvaneDirectory() / "ziroz-adava" / "opencode.json";
    testing::writeRaw(profileFile, "{}");

    // Removal works without any Xcode.
    withXcode(std::nullopt);
    const auto removed = run({"agent", "remove", "--json"});
    EXPECT_EQ(removed.status, 0);
    // The JSON data has exactly these two keys.
    EXPECT_EQ(data(removed), (boost::json::object{{"registration_removed", true}, {"status", "removed"}}));
    EXPECT_TRUE(testing::namesIn(acpDirectory()).empty());
    // symlink_status is used so that a link whose target is gone still counts as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcherLink())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cliLink())));
    EXPECT_FALSE(fs::exists(runtimeRoot()));
    EXPECT_EQ(testing::readAll(profileFile), "{}");

    // A second removal finds no registration, reports false, and still exits 0.
    EXPECT_EQ(data(run({"agent", "remove", "--json"})).at("registration_removed"), false);
    const auto text = run({"agent", "remove"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out,
              "Corvane Agent support removed. Reopen Xcode Intelligence settings if the entry remains visible.\n");
}

TEST_F(AgentCommandTest, RemoveGivesTheCommandLineLinkBackToTheSharedRuntime) {
    withXcode("27.0", "27A5194q");
    if (!prepareReadyRuntime()) GTEST_SKIP() << "this build pins no archive for its architecture";
    // After runtime activate, removal is expected to point the CLI link back at
    // ~/.corvane/cli/<version>/corvane for this binary's version.
    ASSERT_EQ(run({"runtime", "activate"}).status, 0);
    // The version is the first line of --version output.
    const std::string version = testing::lines(run({"--version"}).out).at(0);
    // Copies that are not chosen: an older compatible one, a newer one that is not compatible.
    const std::string capabilities =
        R"({"route_control":1,"active_model_aliasing":1,"request_attribution":1,"session_storage":1})";
    writeExecutable(corvaneDirectory() / "cli" / "1.0.0" / "corvane",
                    "#!/bin/sh\n[ \"$1\" = --version ] && echo 1.0.0 || echo '" + capabilities + "'\n");
    writeExecutable(corvaneDirectory() / "cli" / "99.0.0" / "corvane",
                    "#!/bin/sh\n[ \"$1\" = --version ] && echo 99.0.0\n");
    // Install points the CLI link at app/corvane regardless of the shared copies.
    ASSERT_EQ(run({"agent", "install"}).status, 0);
    EXPECT_EQ(fs::read_symlink(cliLink()), app / "corvane");

    EXPECT_EQ(run({"agent", "remove", "--json"}).status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcherLink())));
    EXPECT_EQ(fs::read_symlink(cliLink()), corvaneDirectory() / "cli" / version / "corvane");
    // Runtime status, reached through the link, reports that copy as ready and compatible.
    const auto status = run({"runtime", "status"});
    EXPECT_EQ(status.out, R"({"compatible":true,"path":")" + cliLink().string() + R"(","ready":true,"version":")" +
                              version + "\"}\n");

    // Without a compatible copy there is nothing to point back at.
    fs::remove_all(corvaneDirectory() / "cli" / version);
    fs::remove_all(corvaneDirectory() / "cli" / "1.0.0");
    ASSERT_EQ(run({"agent", "install"}).status, 0);
    EXPECT_EQ(run({"agent", "remove"}).status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cliLink())));
}

TEST_F(AgentCommandTest, RemoveStopsAtTheFirstPieceThatCannotBeDeleted) {
    withXcode("27.0", "27A5194q");
    if (!prepareReadyRuntime()) GTEST_SKIP() << "this build pins no archive for its architecture";
    ASSERT_EQ(run({"agent", "install"}).status, 0);
    const auto plists = testing::namesIn(acpDirectory());
    ASSERT_EQ(plists.size(), 1u);
    const fs::path plist = acpDirectory() / plists[0];
    {
        // Each Undeletable lives in its own scope, so the pin is undone before the next step runs.
        Undeletable pinned(plist);
        // active() is false only for root where the immutable bit cannot be set.
        if (!pinned.active()) GTEST_SKIP() << "no way to keep root from deleting here";
        const auto text = run({"agent", "remove"});
        EXPECT_EQ(text.status, 1);
        // rfind with position 0 tests for a prefix; the system's reason text follows it.
        EXPECT_EQ(text.err.rfind("Error [E057]: The file " + plist.string() + " could not be removed: ", 0), 0u)
            << text.err;
        EXPECT_TRUE(text.err.ends_with(
            ".\n  Hint: Check permissions under ~/.corvane and Xcode's CodingAssistant directory.\n"));
        // With the plist pinned, removal stops at once: both links stay and the runtime is still
        // ready.
        const auto json = run({"agent", "remove", "--json"});
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.err, "");
        const auto envelope = json::tryParseObject(json.out).value();
        EXPECT_EQ(envelope.at("command"), "agent remove");
        EXPECT_EQ(envelope.at("error").at("code"), "E057");
        EXPECT_TRUE(fs::is_symlink(launcherLink()));
        EXPECT_TRUE(fs::is_symlink(cliLink()));
        EXPECT_EQ(data(run({"agent", "status", "--json"})).at("runtime"), "ready");
    }
    // The engine cannot go: registration and links stay removed, a later run finishes.
    {
        Undeletable pinned(runtimeRoot() / "opencode");
        // This fails the test instead of skipping, since pinning already worked for the plist in
        // the same home.
        ASSERT_TRUE(pinned.active());
        // Removal fails on the engine after the plist and launcher link are already gone; the
        // runtime folder stays.
        EXPECT_EQ(run({"agent", "remove"}).status, 1);
        EXPECT_TRUE(testing::namesIn(acpDirectory()).empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(launcherLink())));
        EXPECT_TRUE(fs::exists(runtimeRoot()));
    }
    // Once released, a later run finishes and deletes the runtime folder.
    EXPECT_EQ(run({"agent", "remove"}).status, 0);
    EXPECT_FALSE(fs::exists(runtimeRoot()));
}

// The install's work over services of the test's own: a test release on a loopback server.
class AgentInstallWorkTest : public ::testing::Test {
protected:
    // installAgent runs in this process against services the test builds, so the helper sources
    // only need to exist and be executable.
    AgentInstallWorkTest() {
        writeExecutable(home.root() / "app" / "corvane-agent");
        writeExecutable(home.root() / "app" / "corvane");
    }

    // The release has one archive, for the current architecture, served from the loopback server
    // with the hash of the same bytes the server returns.
    cli::AgentServices services() const {
        const auto home = paths::homeDirectory();
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/engine.tgz";
        const AgentRuntimeRelease release{pinnedEngineVersion,
                                          {{AgentRuntimeManager::currentArchitecture(), {url, sha256Hex(archive)}}}};
        return {AgentRuntimeManager{ManagedAgentRuntimeLayout::standard(home), release,
                                    AgentRuntimeManager::currentArchitecture()},
                AgentExecutableLinkManager{home / ".corvane" / "bin"},
                ACPRegistrationManager(ACPRegistrationManager::defaultACPDirectoryURL(home), "Corvane",
                                       ACPRegistrationManager::defaultExecutablePath(home),
                                       ACPRegistrationManager::supportedXcodeBuilds())};
    }

    // Evaluates one installation at a fixed path, version 27.0 and the given build, against the
    // proven builds; xcode-select is not involved.
    static AgentModesCapabilityPolicy::Evaluation xcode(const std::string& build) {
        return AgentModesCapabilityPolicy::evaluate({{"/Applications/Xcode.app", "27.0", build}},
                                                    AgentModesCapabilityPolicy::provenAutomaticRegistrationBuilds());
    }

    cli::AgentCommandSupport::HelperSources helpers() const {
        return {home.root() / "app" / "corvane-agent", home.root() / "app" / "corvane"};
    }

    testing::TempHome home;
    testing::FakeUpstream server;
    // The same bytes are served and hashed into the release, so verification of a download passes.
    std::string archive = testing::makeEnginePackage();
};

TEST_F(AgentInstallWorkTest, DownloadsOnceAndKeepsEarlierStepsWhenRegistrationFails) {
    // A single reply is queued. The first install downloads, and the second finds the runtime
    // ready and sends no request.
    server.enqueue(testing::FakeReply::text(200, archive, "application/octet-stream"));
    const auto first = cli::installAgent(xcode("27A5194q"), helpers(), services());
    EXPECT_EQ(first.registration, "automatic");
    EXPECT_EQ(first.engine, "opencode");
    EXPECT_EQ(first.engineVersion, "1.18.4");
    EXPECT_EQ(server.requests().size(), 1u);
    const auto second = cli::installAgent(xcode("27A5194q"), helpers(), services());
    EXPECT_EQ(second.executablePath, first.executablePath);
    EXPECT_EQ(server.requests().size(), 1u);

    // An agent folder that cannot be created: E056 with the registration's own description.
    const auto acp = ACPRegistrationManager::defaultACPDirectoryURL(paths::homeDirectory());
    // A file replaces the ACP folder. Calling registerAgent directly captures that failure's own
    // text for comparison.
    fs::remove_all(acp);
    testing::writeRaw(acp, "");
    std::string description;
    try {
        services().registration.registerAgent("27A5194q");
    } catch (const std::exception& error) {
        description = error.what();
    }
    ASSERT_FALSE(description.empty());
    // installAgent must wrap the registration failure as E056 with that text and a fixed
    // suggestion.
    try {
        cli::installAgent(xcode("27A5194q"), helpers(), services());
        // ADD_FAILURE marks reaching this line as a failure without leaving the test.
        ADD_FAILURE() << "install succeeded";
    } catch (const cli::CLIFailure& failure) {
        EXPECT_EQ(failure.code, "E056");
        EXPECT_EQ(failure.message, description);
        EXPECT_EQ(failure.suggestion,
                  "Retry from the Corvane app or run 'corvane agent status --json' for details.");
    }
    // The runtime stays ready and the launcher link remains, so earlier steps are kept when
    // registration fails.
    EXPECT_TRUE(services().runtime.status().isReady());
    EXPECT_TRUE(fs::is_symlink(paths::homeDirectory() / ".corvane" / "bin" / "corvane-agent"));
}

TEST_F(AgentInstallWorkTest, FailedDownloadMakesNoLinks) {
    // A 404 reply makes the download fail with E056 and the quoted message.
    server.enqueue(testing::FakeReply::text(404, ""));
    try {
        cli::installAgent(xcode("27A6000b"), helpers(), services());
        ADD_FAILURE() << "install succeeded";
    } catch (const cli::CLIFailure& failure) {
        EXPECT_EQ(failure.code, "E056");
        EXPECT_EQ(failure.message, "Could not download OpenCode: The server did not return HTTP 200.");
    }
    // Neither the bin folder nor the runtime folder exists, so no links are made when the download
    // fails.
    EXPECT_FALSE(fs::exists(paths::homeDirectory() / ".corvane" / "bin"));
    EXPECT_FALSE(fs::exists(paths::homeDirectory() / ".corvane" / "runtime-opencode"));
}

}  // namespace
}  // namespace corvane
