// The managed engine install over small fake archives served from loopback.
#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/error.hpp"
#include "harness/core/skills/skill_import.hpp"
#include "harness/core/skills/skill_manager.hpp"
#include "distribution_fixture.hpp"
#include "launch_fakes.hpp"
#include "loopback_probe_server.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/loopback_port.hpp"
#include "support/private_network.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::namesIn;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
using wayloft::testing::LoopbackProbeServer;
using wayloft::testing::RecordedRequest;
namespace fs = std::filesystem;

constexpr const char* kArchivePath = "/opencode-linux-x64/-/opencode-linux-x64-1.18.4.tgz";

// One file to pack: its path inside the archive, its bytes, and the mode set before packing. The
// default 0644 has no execute bit.
struct Entry {
    std::string path;
    std::string bytes;
    mode_t mode = 0644;
};

std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

// sha256sum prints the hex digest, then the file name; the first 64 characters are the digest
// alone.
std::string sha256Of(const fs::path& file) {
    ProcessRunner runner;
    auto result = runner.run("/usr/bin/sha256sum", {file.string()});
    return result.stdout.substr(0, 64);
}

class EngineManagerTest : public ::testing::Test {
protected:
    // A gzip tar of the entries, built with the system's tar.
    std::string tarball(const std::vector<Entry>& entries) {
        // Each call packs from its own numbered tree, so archives built in one test never share
        // input files.
        const fs::path tree = home.root() / ("tree-" + std::to_string(++trees));
        // -C makes the stored names relative to "in", such as package/bin/opencode.
        std::vector<std::string> arguments{"-czf", (tree / "archive.tgz").string(), "-C", (tree / "in").string()};
        for (const auto& entry : entries) {
            writeRaw(tree / "in" / entry.path, entry.bytes);
            ::chmod((tree / "in" / entry.path).c_str(), entry.mode);
            arguments.push_back(entry.path);
        }
        ProcessRunner runner;
        EXPECT_EQ(runner.run("/usr/bin/tar", arguments, Environment{{"PATH", "/usr/bin:/bin"}}).status, 0);
        return readAll(tree / "archive.tgz");
    }
    // An engine two folders deep that writes the environment it sees to `smokeEnvironment`.
    std::string enginePackage(const std::string& marker = "one") {
        // The engine sits at package/bin/opencode with mode 0644, so the install must make it
        // executable itself. The perl script writes every environment variable, sorted, to
        // smokeEnvironment and prints the version. Its "# marker" line is what activeMarker reads
        // back.
        return tarball({{"package/package.json", "{\"name\":\"opencode-linux-x64\"}"},
                        {"package/bin/opencode",
                         "#!/usr/bin/perl\n# " + marker + "\nopen(my $f, '>', '" + smokeEnvironment.string() +
                             "') or die; print $f \"$_=$ENV{$_}\\n\" for sort keys %ENV; print \"1.18.4\\n\";\n",
                         0644}});
    }
    // The bytes go through a file because sha256Of only digests files.
    std::string digest(const std::string& bytes) {
        const fs::path file = home.root() / "digest-input";
        writeRaw(file, bytes);
        return sha256Of(file);
    }
    // Serves `body` once and installs from it with `expected` as the pinned digest.
    RecordedRequest installServed(int status, const std::string& body, const std::string& expected) {
        // The server answers one request with the given status and body and records that request.
        LoopbackProbeServer server(status, body);
        // The base ends in a slash and there is no arm64 digest, which is enough for an x86_64
        // install.
        const auto artifact = OpenCodeArtifact::current(
            "x86_64", {"http://127.0.0.1:" + std::to_string(server.port()) + "/", expected, ""});
        // Deferring the exception lets server.request() run on both paths before it is rethrown.
        std::exception_ptr failure;
        try {
            engines.install(artifact);
        } catch (...) {
            failure = std::current_exception();
        }
        auto request = server.request();
        if (failure) std::rethrow_exception(failure);
        return request;
    }
    // Only WayloftError is turned into its message; any other exception still propagates.
    std::string installFailure(int status, const std::string& body, const std::string& expected) {
        try {
            installServed(status, body, expected);
        } catch (const WayloftError& error) {
            return error.message();
        }
        return "no failure";
    }
    // Publishes `package` in a file:// registry; the artifact that installs it.
    OpenCodeArtifact published(const std::string& package) {
        // The registry folder is cleared on every call, so it only ever holds the last package
        // published. An artifact made earlier resolves to whatever is published when it installs.
        const fs::path registry = home.root() / "registry";
        fs::remove_all(registry);
        // kArchivePath starts with '/', and appending an absolute path to a std::filesystem::path
        // replaces it, so the leading slash is dropped.
        writeRaw(registry / std::string(kArchivePath).substr(1), package);
        return OpenCodeArtifact::current("x86_64", {"file://" + registry.string(), digest(package), ""});
    }
    // The marker of the engine "current" leads to, or "none".
    std::string activeMarker() {
        // There are four outcomes: "none" when nothing is installed, "damaged" when installed but
        // not ready, "unmarked", or the marker itself.
        const auto state = engines.state();
        if (!state.ready()) return state.installed ? "damaged" : "none";
        const std::string script = readAll(*state.executable);
        const auto at = script.find("\n# ");
        // For a script beginning "#!/usr/bin/perl\n# two\n", the search finds "\n# " and this
        // returns "two".
        return at == std::string::npos ? "unmarked" : script.substr(at + 3, script.find('\n', at + 3) - at - 3);
    }
    // Forks; the child runs `body` and leaves with _exit, so nothing of gtest runs twice.
    static pid_t forkRunning(const std::function<int()>& body) {
        // The child's exceptions become status 1. _exit skips atexit handlers and static
        // destructors, so gtest's teardown and report do not run in the child.
        const pid_t pid = ::fork();
        if (pid == 0) {
            int status = 1;
            try {
                status = body();
            } catch (...) {
            }
            ::_exit(status);
        }
        return pid;
    }
    // The name of a stage an install is working in, or nothing.
    std::string activeStage() {
        // A stage counts only once it holds the archive file, which shows the download has
        // finished.
        for (const auto& name : namesIn(paths.engines()))
            if (name.starts_with(".stage-") && fs::exists(paths.engines() / name / "opencode-linux-x64-1.18.4.tgz"))
                return name;
        return {};
    }
    std::vector<std::string> transientEntries() {
        std::vector<std::string> found;
        // Names starting with "." are the stages and temporary links an install works with; none
        // may remain once an install has ended.
        for (const auto& name : namesIn(paths.engines()))
            if (name.starts_with(".")) found.push_back(name);
        return found;
    }

    TempHome home;
    WayloftPaths paths{home.root() / "h"};
    ProcessRunner runner;
    // Declared after paths and runner, so both exist when the manager is constructed from them.
    EngineManager engines{paths, runner};
    fs::path smokeEnvironment = home.root() / "smoke.env";
    int trees = 0;
};

TEST(OpenCodeArtifactTest, ArtifactTable) {
    // The two fake digests differ, so the sha256 check shows which architecture's pin was chosen.
    const EngineArchiveSettings withArm{"https://registry.example/", std::string(64, 'b'), std::string(64, 'c')};
    // This base has no trailing slash, yet its expected URL has a single slash before the package,
    // the same as the base that ends in one.
    const EngineArchiveSettings withoutArm{"https://registry.example", withArm.x86_64SHA256, ""};
    struct Case {
        const char* machine;
        const EngineArchiveSettings& settings;
        const char* architectureOrError;
        const char* url;
    };
    // aarch64 and arm64 both map to arm64, and the error then names "arm64". Machine names are
    // case sensitive. arm64 without an arm64 digest is unsupported, and an empty machine name is
    // rejected.
    const Case cases[] = {
        {"x86_64", withoutArm, "x86_64",
         "https://registry.example/opencode-linux-x64/-/opencode-linux-x64-1.18.4.tgz"},
        {"aarch64", withArm, "arm64", "https://registry.example/opencode-linux-arm64/-/opencode-linux-arm64-1.18.4.tgz"},
        {"arm64", withArm, "arm64", "https://registry.example/opencode-linux-arm64/-/opencode-linux-arm64-1.18.4.tgz"},
        {"arm64", withoutArm, "Unsupported architecture: arm64", nullptr},
        {"aarch64", withoutArm, "Unsupported architecture: arm64", nullptr},
        {"", withArm, "Unsupported architecture: ", nullptr},
        {"ppc64le", withArm, "Unsupported architecture: ppc64le", nullptr},
        {"X86_64", withArm, "Unsupported architecture: X86_64", nullptr},
    };
    // A null url marks a case that must throw. The catch checks the kind and the message, and
    // fails if a URL was expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        try {
            const auto artifact = OpenCodeArtifact::current(std::string(c.machine), c.settings);
            EXPECT_EQ(artifact.architecture, c.architectureOrError);
            EXPECT_EQ(artifact.url, c.url);
            EXPECT_EQ(artifact.sha256, artifact.architecture == "arm64" ? withArm.arm64SHA256 : withArm.x86_64SHA256);
            EXPECT_TRUE(artifact.url.ends_with("/" + artifact.fileName));
        } catch (const WayloftError& error) {
            EXPECT_EQ(error.kind(), WayloftError::Kind::unsupportedArchitecture);
            EXPECT_EQ(error.message(), c.architectureOrError);
            EXPECT_EQ(c.url, nullptr);
        }
    }
    // An empty base produces an empty URL without throwing; install reports the missing location
    // later.
    EXPECT_EQ(OpenCodeArtifact::current("x86_64", {"", "d", ""}).url, "");
    // The build's own settings: the pinned x86_64 digest.
    EXPECT_EQ(EngineArchiveSettings::compiled().x86_64SHA256,
              "3101f70e9bd115354c183f11821a5936afd92be0873c2cbb85dd37bcd52a6fd3");
}

TEST_F(EngineManagerTest, InstallsFromLoopbackWithAMinimalSmokeEnvironment) {
    // GNU tar would obey this and unpack nothing; it must never see it.
    home.setEnv("TAR_OPTIONS", "--to-stdout");
    const std::string package = enginePackage();
    const auto request = installServed(200, package, digest(package));
    // The server saw the archive path directly under the base, with no doubled slash.
    EXPECT_EQ(request.target, kArchivePath);

    // The smoke run sees exactly two variables, sorted by the script: autoupdate disabled and a
    // fixed PATH. Nothing else from the test's environment reaches it.
    EXPECT_EQ(readAll(smokeEnvironment), "OPENCODE_DISABLE_AUTOUPDATE=1\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
    const fs::path version = paths.engines() / "1.18.4";
    EXPECT_EQ(namesIn(paths.engines()), (std::vector<std::string>{"1.18.4", "current"}));
    // Only the engine file, taken from package/bin, and the manifest are kept; package.json is
    // dropped.
    EXPECT_EQ(namesIn(version), (std::vector<std::string>{"manifest.json", "opencode"}));
    // The archive stored the file as 0644, so the install itself sets 0700.
    EXPECT_EQ(fileMode(version / "opencode"), 0700u);
    EXPECT_TRUE(fs::is_symlink(paths.activeEngine()));
    EXPECT_EQ(fs::read_symlink(paths.activeEngine()), version);
    EXPECT_EQ(engines.executable(std::nullopt), paths.activeEngine() / "opencode");

    const auto manifest = boost::json::parse(readAll(version / "manifest.json")).as_object();
    // The five keys of the install, and the record of the engine file it left.
    EXPECT_EQ(manifest.size(), 6u);
    // The record of the engine file has three keys; size and sha256 are checked in
    // ADamagedEngineIsFoundBeforeItIsLaunched.
    EXPECT_EQ(manifest.at("executable").as_object().size(), 3u);
    EXPECT_EQ(text(manifest.at("architecture")), "x86_64");
    EXPECT_EQ(text(manifest.at("product")), "OpenCode");
    EXPECT_EQ(text(manifest.at("sha256")), digest(package));
    EXPECT_EQ(text(manifest.at("version")), "1.18.4");
    // installedAt must parse as an ISO 8601 time.
    EXPECT_TRUE(parseISO8601(manifest.at("installedAt").as_string()));
    // The manifest is pretty-printed with architecture as its first key.
    EXPECT_TRUE(readAll(version / "manifest.json").starts_with("{\n  \"architecture\" : \"x86_64\",\n"));
    ASSERT_TRUE(engines.manifest());
    EXPECT_EQ(engines.manifest()->sha256, digest(package));

    // Again, from another archive: still one version folder, the new engine in it.
    const std::string second = enginePackage("two");
    // A second install with the same version replaces the engine inside the existing version
    // folder.
    installServed(200, second, digest(second));
    EXPECT_EQ(namesIn(paths.engines()), (std::vector<std::string>{"1.18.4", "current"}));
    EXPECT_NE(readAll(version / "opencode").find("# two"), std::string::npos);
}

TEST_F(EngineManagerTest, WhatTheHarnessInstallsOnlyTheUserReaches) {
    // A umask that leaves group and others their reading bits, as most accounts have.
    struct Umask {
        // The old umask is saved, and the destructor restores it when the test leaves, on every
        // path.
        mode_t saved = ::umask(022);
        ~Umask() { ::umask(saved); }
    } umask;
    const fs::path root = paths.root();
    // A folder the user made looser keeps its mode; what goes inside it is private.
    fs::create_directories(root / "skills");
    // The root is private, while skills is deliberately left looser by the user.
    fs::permissions(root, fs::perms(0700));
    fs::permissions(root / "skills", fs::perms(0755));

    const fs::path source = paths.home() / ".claude/skills/notes";
    writeRaw(source / "SKILL.md", "---\nname: notes\ndescription: takes notes\n---\nBody\n");
    writeRaw(source / "scripts/run.sh", "#!/bin/sh\n");
    ::chmod((source / "scripts/run.sh").c_str(), 0755);
    const fs::path pack = home.root() / "pack";
    writeRaw(pack / "wayloft-retrace/SKILL.md", "pack skill");
    const WayloftSkillManager skills(paths, [&] { return std::optional<fs::path>(pack); });

    struct Step {
        const char* name;
        std::function<void()> run;
        std::vector<fs::path> executables;  // each exactly 0700
    };
    // The steps run in order and each builds on earlier ones. After each step, every listed
    // executable must be 0700, and the tree under root must be private except the user's skills
    // folder.
    const Step steps[] = {
        {"engine install", [&] {
             const std::string package = enginePackage();
             installServed(200, package, digest(package));
         }, {paths.engines() / "1.18.4/opencode"}},
        {"skill import", [&] {
             // Exactly one skill, notes, is imported from the fake account's folder.
             EXPECT_EQ(skills.importSkills(SkillSource::claude, home.root() / "repo", false).items.size(), 1u);
         }, {root / "skills/notes/scripts/run.sh"}},
        {"lean skills for the engine",
         [&] { skills.materializeForOpenCode(std::nullopt, WayloftContextProfile::lean); }, {}},
        {"full skills for the engine", [&] { skills.materializeForOpenCode(std::nullopt, WayloftContextProfile::full); },
         {paths.openCodeSkills() / "notes/scripts/run.sh"}},
        {"distribution install", [&] {
             // This installs a distribution payload built by the fixture.
             WayloftDistributionManager(paths).install(testing::makePayload(home.root() / "payload"), false);
         }, {root / "versions/0.8.4/bin/wlft"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        for (const auto& executable : step.executables) EXPECT_EQ(fileMode(executable), 0700u) << executable;
        testing::expectPrivateTree(root, {root / "skills"});
    }
    // After all the steps, the user's own 0755 on skills survives.
    EXPECT_EQ(fileMode(root / "skills"), 0755u);
    // These spot checks confirm that each step really created its output.
    for (const auto& made : {root / "engines/opencode", paths.openCodeSkills() / "notes",
                             paths.openCodeConfig() / "commands/notes.md", root / "versions/0.8.4/Resources/x.txt"})
        EXPECT_TRUE(fs::exists(made)) << made;
}

TEST_F(EngineManagerTest, EveryFailureLeavesTheInstalledEngineAlone) {
    const std::string good = enginePackage();
    // A good first install; its manifest bytes and link must survive every failure below.
    installServed(200, good, digest(good));
    const std::string installedManifest = readAll(paths.engines() / "1.18.4" / "manifest.json");

    const std::string html = "<html><body>Not the archive</body></html>";
    // Half of a gzip tar cannot be unpacked, yet it is pinned to its own digest, so the checksum
    // step passes.
    const std::string truncated = good.substr(0, good.size() / 2);
    // An archive without package/bin/opencode.
    const std::string noEngine = tarball({{"package/bin/opencode-helper", "x", 0755}});
    // The engine exits 3 after writing "boom" to standard error; the failure message carries that
    // text.
    const std::string failing = tarball({{"package/bin/opencode", "#!/bin/sh\necho boom >&2\nexit 3\n", 0755}});
    // The literal is split because "\x7fELF" would read \x7fE as a single hex escape. The 12 bytes
    // are 0x7f plus the 11 characters of "ELF garbage", and running them fails.
    const std::string notRunnable = tarball({{"package/bin/opencode", std::string("\x7f" "ELF garbage", 12)}});
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;  // the pinned digest
        std::string message;   // prefix of the failure text
    };
    // The pin is compared case-sensitively, so an upper-case pin is a mismatch. Each body pinned
    // to its own digest passes the checksum and fails at a later step.
    const Case cases[] = {
        {"404", 404, "missing", digest(good), "OpenCode download failed: "},
        {"other digest", 200, good, std::string(64, 'a'), "Checksum mismatch (expected " + std::string(64, 'a') +
                                                              ", got " + digest(good) + ")"},
        {"upper-case pin", 200, good, [&] {
             std::string upper = digest(good);
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(), "Checksum mismatch (expected "},
        {"html page", 200, html, digest(html), "OpenCode extraction failed: "},
        {"truncated", 200, truncated, digest(truncated), "OpenCode extraction failed: "},
        {"no engine", 200, noEngine, digest(noEngine), "OpenCode archive contained no opencode binary"},
        {"failing smoke test", 200, failing, digest(failing), "OpenCode smoke test failed: boom\n"},
        {"will not run", 200, notRunnable, digest(notRunnable), "OpenCode smoke test failed: "},
    };
    // After each failure, no dot entries are left and the manifest bytes and the link are
    // unchanged. The old engine is still found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = installFailure(c.status, c.body, c.expected);
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        EXPECT_EQ(transientEntries(), std::vector<std::string>{});
        EXPECT_EQ(readAll(paths.engines() / "1.18.4" / "manifest.json"), installedManifest);
        EXPECT_EQ(fs::read_symlink(paths.activeEngine()), paths.engines() / "1.18.4");
        EXPECT_TRUE(engines.executable(std::nullopt));
    }
}

// Records each executable it is asked to run and returns an empty result, so a test can see
// whether install ran anything at all.
class RecordingRunner final : public CommandRunning {
public:
    CommandResult run(const fs::path& executable, const std::vector<std::string>&,
                      const std::optional<Environment>&) override {
        ran.push_back(executable);
        return {};
    }
    std::vector<fs::path> ran;
};

TEST_F(EngineManagerTest, WithoutAnArchiveLocationNothingIsDownloaded) {
    RecordingRunner recording;
    EngineManager manager(paths, recording);
    try {
        manager.install(OpenCodeArtifact::current("x86_64", {"", "d", ""}));
        ADD_FAILURE() << "installed";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "OpenCode download failed: no engine archive location was configured");
    }
    // Nothing was run and nothing was created under engines.
    EXPECT_TRUE(recording.ran.empty());
    EXPECT_EQ(namesIn(paths.engines()), std::vector<std::string>{});
}

TEST_F(EngineManagerTest, DownloadFailuresAreOneLineEach) {
    const auto at = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
    const std::string package = enginePackage();
    // A reserved port that nothing answers on, so connecting is refused.
    const corvane::testing::ReservedLoopbackPort refusing;
    struct Case {
        const char* name;
        std::function<std::string()> install;  // the failure's text
        std::string message;
    };
    // Each call builds a fresh manager with the given download limits, defaulting to the class's
    // archive limits.
    const auto failureOf = [&](const std::string& base, WebDownloadLimits limits = EngineManager::kArchiveDownloadLimits) {
        try {
            EngineManager(paths, runner, limits).install(OpenCodeArtifact::current("x86_64", {base, digest(package), ""}));
        } catch (const WayloftError& error) {
            return error.message();
        }
        return std::string("installed");
    };
    const Case cases[] = {
        {"refused", [&] { return failureOf(at(refusing.port())); },
         "OpenCode download failed: could not connect to 127.0.0.1"},
        {"not found", [&] { return installFailure(404, "missing", digest(package)); },
         "OpenCode download failed: the server answered HTTP 404"},
        {"stalled",
         [&] {
             const LoopbackProbeServer stalling(200, "", 0, true);
             // Only one of the three limits is 1 second, and the expected message names 1 second
             // as the idle time.
             return failureOf(at(stalling.port()),
                              {std::chrono::seconds(5), std::chrono::seconds(1), std::chrono::seconds(60)});
         },
         "OpenCode download failed: nothing arrived from 127.0.0.1 for 1 second"},
        {"offline",
         [&] {
             // Where private networks are unavailable, the case returns "skipped", and the loop
             // skips its message check.
             if (!corvane::testing::privateNetworkAvailable()) return std::string("skipped");
             const fs::path said = home.root() / "offline.txt";
             // Inside a private network the host cannot be resolved; the message comes back
             // through a file written inside it.
             corvane::testing::runInPrivateNetwork([&] {
                 writeRaw(said, failureOf("https://registry.engine-archive.example/"));
                 return 0;
             });
             return readAll(said);
         },
         "OpenCode download failed: could not resolve host registry.engine-archive.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.install();
        if (message != "skipped") {
            EXPECT_EQ(message, c.message);
        }
        // Even failed downloads leave no stage behind.
        EXPECT_EQ(transientEntries(), std::vector<std::string>{});
    }
}

TEST_F(EngineManagerTest, ARepairRacedByAStatusLoopAlwaysFindsAWholeEngine) {
    const std::string first = enginePackage("one"), second = enginePackage("two");
    // The second published call replaces the registry contents, so each reinstall in the child
    // installs "two".
    engines.install(published(first));
    const auto repair = published(second);
    // The child reinstalls 25 times while the parent keeps looking at the engine.
    const pid_t repairs = forkRunning([&] {
        for (int round = 0; round < 25; ++round) engines.install(repair);
        return 0;
    });
    int looks = 0, missing = 0;
    int status = 0;
    // WNOHANG lets the parent loop until the child exits, counting every look that found no ready
    // executable or no manifest.
    while (::waitpid(repairs, &status, WNOHANG) == 0) {
        ++looks;
        if (!engines.readyExecutable(std::nullopt) || !engines.manifest()) ++missing;
    }
    EXPECT_EQ(corvane::testing::exitStatus(status), 0);
    // No look may miss, so each switch must leave a whole engine visible the entire time.
    EXPECT_EQ(missing, 0) << "of " << looks << " looks";
    EXPECT_EQ(activeMarker(), "two");
    // Repeated installs leave no leftover entries.
    EXPECT_EQ(namesIn(paths.engines()), (std::vector<std::string>{"1.18.4", "current"}));
}

TEST_F(EngineManagerTest, ARemoveRacedByAnInstallWaitsForIt) {
    engines.install(published(enginePackage("one")));
    // An engine whose smoke test takes a while, so the removal comes in the middle of the install.
    const std::string slow = tarball({{"package/bin/opencode", "#!/bin/sh\n# slow\nsleep 1\necho 1.18.4\n", 0755}});
    const auto artifact = published(slow);
    const pid_t installing = forkRunning([&] {
        engines.install(artifact);
        return 0;
    });
    // The install is past its download once its stage holds the archive.
    for (int i = 0; i < 600 && activeStage().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(activeStage().empty()) << "the install never began";
    // The install still exits 0 and everything is gone afterwards, so the removal took effect only
    // after the install finished.
    EXPECT_NO_THROW(engines.remove());
    EXPECT_EQ(corvane::testing::waitProcess(installing), 0) << "the install was not disturbed";
    EXPECT_FALSE(fs::exists(paths.engines()));
    // Only the lock file remains, and it lives beside engines, not inside it.
    EXPECT_EQ(namesIn(paths.engines().parent_path()), std::vector<std::string>{"opencode.lock"});
    EXPECT_EQ(activeMarker(), "none");
}

TEST_F(EngineManagerTest, AKillAtAnyStepLeavesTheOldEngineOrTheNew) {
    struct Case {
        const char* step;
        bool installedBefore;
        const char* after;  // what "current" leads to once the install was killed
    };
    // Over an existing engine, a kill before the switch leaves "one" and a kill at the switch
    // gives "two". On a first install, a kill at either step leaves nothing active.
    const Case cases[] = {
        {"downloaded", true, "one"}, {"built", true, "one"}, {"switched", true, "two"},
        {"built", false, "none"},     {"switched", false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.installedBefore ? " over an engine" : " on a first install"));
        // Each case starts from an empty engines folder.
        fs::remove_all(paths.engines());
        if (c.installedBefore) engines.install(published(enginePackage("one")));
        const auto artifact = published(enginePackage("two"));
        const std::string step = c.step;
        // The hook is set in the parent before the fork, so the child inherits it. SIGKILL at the
        // chosen step stops the child at once, with no cleanup.
        engines.setStepHook([&](std::string_view reached) {
            if (reached == step) ::raise(SIGKILL);
        });
        const pid_t killed = forkRunning([&] {
            engines.install(artifact);
            return 0;
        });
        // waitProcess reports death by a signal as 128 plus the signal number.
        EXPECT_EQ(corvane::testing::waitProcess(killed), 128 + SIGKILL);
        engines.setStepHook(nullptr);
        EXPECT_EQ(activeMarker(), c.after);
        // The next install finds what the killed one left and finishes the job.
        engines.install(published(enginePackage("three")));
        EXPECT_EQ(activeMarker(), "three");
        EXPECT_EQ(namesIn(paths.engines()), (std::vector<std::string>{"1.18.4", "current"}));
    }
}

TEST_F(EngineManagerTest, ExecutableManifestAndRemove) {
    // Removing when nothing is installed does not throw.
    EXPECT_NO_THROW(engines.remove());
    EXPECT_FALSE(engines.executable(std::nullopt));
    // An empty override gives no executable, matching the command test where it is not ready.
    EXPECT_FALSE(engines.executable(std::string()));
    EXPECT_EQ(engines.executable(std::string("/nowhere/opencode")), fs::path("/nowhere/opencode"));
    // A relative override is resolved against the current directory.
    EXPECT_EQ(engines.executable(std::string("rel/opencode")), fs::current_path() / "rel/opencode");

    // Present but not executable, and a manifest that does not decode.
    writeRaw(paths.engines() / "1.18.4" / "opencode", "x");
    // This manifest lacks most of its fields, so it does not decode.
    writeRaw(paths.engines() / "1.18.4" / "manifest.json", R"({"product":"OpenCode","version":"1.18.4"})");
    fs::create_directory_symlink(paths.engines() / "1.18.4", paths.activeEngine());
    EXPECT_FALSE(engines.executable(std::nullopt));
    EXPECT_FALSE(engines.manifest());
    writeRaw(paths.engines() / "1.18.4" / "manifest.json", "{broken");
    EXPECT_FALSE(engines.manifest());

    engines.remove();
    EXPECT_FALSE(fs::exists(paths.engines()));
    // Remove deletes only the engines folder and leaves the home root in place.
    EXPECT_TRUE(fs::exists(paths.root()));
}

TEST_F(EngineManagerTest, AnInstallRemovesWhatKilledInstallsLeftBehind) {
    // A killed install's stage with a half-unpacked tree, and its temporary link.
    writeRaw(paths.engines() / ".stage-5C2B6B2E-2F1D-4E59-9A43-3C64D1E2F7A0" / "payload/package/bin/opencode", "half");
    fs::create_directory_symlink(paths.engines() / "1.18.4", paths.engines() / ".current-0D9E2A41-7C55-4B0B-8C8F-1E7A9B3C2D10");
    const std::string package = enginePackage();
    installServed(200, package, digest(package));
    EXPECT_EQ(transientEntries(), std::vector<std::string>{});
    EXPECT_EQ(namesIn(paths.engines()), (std::vector<std::string>{"1.18.4", "current"}));
    // The install lock file is owner-only 0600.
    EXPECT_EQ(fileMode(engines.installLock()), 0600u);
}

TEST_F(EngineManagerTest, ADamagedEngineIsFoundBeforeItIsLaunched) {
    const std::string package = enginePackage();
    installServed(200, package, digest(package));
    const fs::path file = paths.engines() / "1.18.4" / "opencode";
    const fs::path manifestFile = paths.engines() / "1.18.4" / "manifest.json";
    const std::string bytes = readAll(file), manifest = readAll(manifestFile);
    // The record holds the engine file's size and the digest of its bytes.
    const auto recorded = boost::json::parse(manifest).at("executable");
    EXPECT_EQ(recorded.at("size"), bytes.size());
    EXPECT_EQ(text(recorded.at("sha256")), digest(bytes));

    // Before each case, the installed bytes, an executable mode and the original manifest are put
    // back.
    const auto restore = [&] {
        fs::remove(file);
        writeRaw(file, bytes);
        ::chmod(file.c_str(), 0755);
        writeRaw(manifestFile, manifest);
    };
    const auto rewrite = [&](const std::string& changed) {
        // Truncating in place keeps the same file and changes only its contents and modification
        // time.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    };
    std::string flipped = bytes;
    // The last byte always changes: any byte but 'x' becomes 'x', and 'x' becomes 'y'.
    flipped.back() = flipped.back() == 'x' ? 'y' : 'x';
    struct Case {
        const char* name;
        std::function<void()> change;
        EngineIntegrity integrity;
    };
    // Rewriting the same bytes stays intact despite the newer time. A missing manifest or a lost
    // execute bit counts as damaged. A manifest without the executable record is unrecorded, and
    // it still launches like an intact one.
    const Case cases[] = {
        {"as installed", [] {}, EngineIntegrity::intact},
        {"the same bytes written again", [&] { rewrite(bytes); }, EngineIntegrity::intact},
        {"truncated", [&] { rewrite(bytes.substr(0, bytes.size() / 2)); }, EngineIntegrity::damaged},
        {"emptied", [&] { rewrite(""); }, EngineIntegrity::damaged},
        {"one byte changed", [&] { rewrite(flipped); }, EngineIntegrity::damaged},
        {"manifest gone", [&] { fs::remove(manifestFile); }, EngineIntegrity::damaged},
        {"no longer executable", [&] { ::chmod(file.c_str(), 0600); }, EngineIntegrity::damaged},
        {"manifest from before the record",
         [&] {
             auto older = boost::json::parse(manifest).as_object();
             older.erase("executable");
             writeRaw(manifestFile, boost::json::serialize(older));
         },
         EngineIntegrity::unrecorded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        // Rewritten files get a later modification time, so the digest has to decide.
        ::usleep(10000);
        c.change();
        EXPECT_EQ(engines.integrity(), c.integrity);
        if (c.integrity == EngineIntegrity::damaged) {
            // A damaged engine has no ready executable, and launching it throws the repair
            // message.
            EXPECT_EQ(engines.readyExecutable(std::nullopt), std::nullopt);
            try {
                engines.launchExecutable(std::nullopt);
                ADD_FAILURE() << "launched";
            } catch (const WayloftError& error) {
                EXPECT_EQ(error.message(), "The managed OpenCode engine is damaged. Run `wlft engine repair`.");
            }
        } else {
            // Both intact and unrecorded engines launch through the "current" link.
            EXPECT_EQ(engines.launchExecutable(std::nullopt), paths.activeEngine() / "opencode");
        }
        // A developer's override is never judged.
        EXPECT_EQ(engines.launchExecutable(std::string("/opt/opencode")), fs::path("/opt/opencode"));
    }

    // With nothing installed, launching throws missingEngine, which is a different kind of error
    // from damaged.
    fs::remove_all(paths.engines());
    try {
        engines.launchExecutable(std::nullopt);
        ADD_FAILURE() << "launched";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.kind(), WayloftError::Kind::missingEngine);
    }
}

}  // namespace
}  // namespace wayloft
