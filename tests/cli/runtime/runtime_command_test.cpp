/*
 * Exercises the runtime subcommand, which installs the running binary as a shared runtime under
 * the home's .corvane directory. It places a copy at cli/<version>/corvane and a symlink to it at
 * bin/corvane, and creates a runtime.lock file. Tests either start from an empty home or plant a
 * shell script at the link path that answers --version and capabilities. They then check the exit
 * status, the output, where the link points, file modes, and that no .corvane- staging entries
 * remain. Because the script logs its open descriptors on each run, a test can assert that the
 * lock's descriptor is not passed to the runtime being probed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Capability contract versions a runtime reports; the second set lacks session_storage, which
// makes a newer runtime count as incompatible.
constexpr const char* contracts =
    R"({"route_control":2,"active_model_aliasing":1,"request_attribution":2,"session_storage":2})";
constexpr const char* contractsWithoutStorage = R"({"route_control":2,"active_model_aliasing":1,"request_attribution":2})";

class RuntimeCommandTest : public ::testing::Test {
protected:
    fs::path runtimeHome() const { return home.root() / "home" / ".corvane"; }
    fs::path link() const { return runtimeHome() / "bin" / "corvane"; }
    fs::path payload() const { return runtimeHome() / "cli" / CORVANE_VERSION / "corvane"; }

    // Builds the expected status JSON by hand, with keys in alphabetical order and a trailing
    // newline; the path is the link, not the payload.
    std::string statusLine(bool compatible, bool ready, const std::string& version) const {
        return std::string(R"({"compatible":)") + (compatible ? "true" : "false") + R"(,"path":")" + link().string() +
               R"(","ready":)" + (ready ? "true" : "false") + R"(,"version":")" + version + "\"}\n";
    }

    // A stand-in runtime at bin/corvane that records its open descriptors on every run.
    void installFakeRuntime(const std::string& versionPart, const std::string& capabilities) {
        // The script is a regular file at the link path, so tests can tell whether activation
        // replaced it; it lists /proc/$$/fd, a Linux path.
        testing::writeRaw(link(), "#!/bin/sh\n"
                                  "ls -l /proc/$$/fd >> \"$HOME/fds.log\"\n"
                                  "case \"$1\" in\n"
                                  "  --version) " + versionPart + " ;;\n"
                                  "  capabilities) echo '" + capabilities + "' ;;\n"
                                  "  *) exit 2 ;;\n"
                                  "esac\n");
        // The executable bits let the command run the script as a runtime.
        fs::permissions(link(), fs::perms(0755));
    }

    // lstat reports the entry itself rather than a symlink target; the mask keeps the permission,
    // setuid, setgid and sticky bits, and a missing path gives 0.
    static unsigned modeOf(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // Collects entries whose names begin with .corvane-; a successful activation must leave none
    // of them behind.
    static std::vector<std::string> stagingNames(const fs::path& directory) {
        std::vector<std::string> names;
        for (const auto& name : testing::namesIn(directory)) {
            if (name.starts_with(".corvane-")) names.push_back(name);
        }
        return names;
    }

    testing::TempHome home;
};

TEST_F(RuntimeCommandTest, ActivatesIntoAnEmptyHomeAndReportsIt) {
    // With nothing installed, status still exits 0 and reports not compatible, not ready, and an
    // empty version.
    const auto before = testing::runCorvane({"runtime", "status"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, statusLine(false, false, ""));

    const std::string activated = std::string(R"({"action":"activated","compatible":true,"path":")") +
                                  link().string() + R"(","version":")" + CORVANE_VERSION + "\"}\n";
    // Activating twice gives the same output, so a second run over an identical install is still
    // reported as activated.
    for (int round = 0; round < 2; ++round) {
        const auto result = testing::runCorvane({"runtime", "activate", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, activated);
        EXPECT_EQ(result.err, "");
    }
    // The payload is a byte copy of the test's own binary with mode 0755, and the lock file is
    // owner-only at 0600.
    EXPECT_EQ(testing::readAll(payload()), testing::readAll(CORVANE_BINARY));
    EXPECT_EQ(modeOf(payload()), 0755u);
    EXPECT_TRUE(fs::is_symlink(link()));
    EXPECT_EQ(fs::read_symlink(link()), payload());
    EXPECT_EQ(modeOf(runtimeHome() / "runtime.lock"), 0600u);
    EXPECT_TRUE(stagingNames(payload().parent_path()).empty());
    EXPECT_TRUE(stagingNames(link().parent_path()).empty());

    const auto after = testing::runCorvane({"runtime", "status", "--json"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, statusLine(true, true, CORVANE_VERSION));
}

TEST_F(RuntimeCommandTest, KeepsANewerCompatibleRuntimeAndRefusesANewerIncompatibleOne) {
    struct Case {
        const char* capabilities;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {contracts, 0,
         std::string(R"({"action":"reused_newer","compatible":true,"path":")") + link().string() +
             R"(","version":"9.0.0"})" + "\n",
         ""},
        {contractsWithoutStorage, 64, "",
         "Error: A newer incompatible shared runtime 9.0.0 is installed; refusing to replace or downgrade it\n"
         "Usage: corvane runtime activate [<options>]\n"
         "  See 'corvane runtime activate --help' for more information.\n"},
    };
    for (const auto& c : cases) {
        // The version is printed with surrounding spaces, which must be trimmed for it to read as
        // 9.0.0.
        installFakeRuntime("echo ' 9.0.0 '", c.capabilities);
        const std::string script = testing::readAll(link());
        const auto result = testing::runCorvane({"runtime", "activate"});
        EXPECT_EQ(result.status, c.status) << c.capabilities;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        // In both cases the newer runtime's script is left unchanged, and no payload directory is
        // created.
        EXPECT_EQ(testing::readAll(link()), script);
        EXPECT_FALSE(fs::is_symlink(link()));
        EXPECT_FALSE(fs::exists(runtimeHome() / "cli"));
    }
    const std::string log = testing::readAll(home.root() / "home" / "fds.log");
    EXPECT_NE(log, "");
    // The log shows the script ran, and runtime.lock never appears among its descriptors, so the
    // lock is not inherited.
    EXPECT_EQ(log.find("runtime.lock"), std::string::npos) << log;
}

TEST_F(RuntimeCommandTest, ReplacesOlderSilentOrChattyRuntimes) {
    const char* versionParts[] = {
        "exit 3",                                     // cannot report: treated as absent
        "head -c 1048576 /dev/zero >&2; echo 1.0.0",  // would fill a pipe nobody reads
    };
    // A runtime that cannot report a version, and an older one that floods stderr, are both
    // replaced by the symlink to this payload.
    for (const char* versionPart : versionParts) {
        installFakeRuntime(versionPart, contracts);
        const auto result = testing::runCorvane({"runtime", "activate"});
        EXPECT_EQ(result.status, 0) << versionPart << result.err;
        EXPECT_TRUE(fs::is_symlink(link())) << versionPart;
        EXPECT_EQ(fs::read_symlink(link()), payload());
        // Removing the symlink leaves bin/corvane absent for the next case's script.
        fs::remove(link());
    }
    const std::string log = testing::readAll(home.root() / "home" / "fds.log");
    EXPECT_NE(log, "");
    EXPECT_EQ(log.find("runtime.lock"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane
