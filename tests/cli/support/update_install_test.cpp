/*
 * Tests the self-update path: recognising and pruning old versioned copies, resolving where the
 * running binary is installed, staging new bytes and moving them over the target, and checking the
 * version the staged build reports. UpdateSettings is tested too: which origins updates may come
 * from, and how the manifest and artifact URLs are built. Each test works inside a TempHome,
 * changes PATH or the working directory only within itself, and checks results through the file
 * helpers.
 */
#include "cli/support/update_install.hpp"
#include "cli/support/update_settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

TEST(UpdateInstall, LegacyNamesAreWholeVersionedNames) {
    struct Case {
        const char* name;
        bool legacy;
    };
    // A legacy name is "corvane-v" followed only by dot-separated runs of ASCII digits. Empty
    // runs, letters, a suffix, a trailing space, an uppercase V and non-ASCII digits are all
    // refused.
    const Case cases[] = {
        {"corvane-v1", true},        {"corvane-v1.18.0", true},    {"corvane-v2", true},
        {"corvane-v10.0.0.1", true}, {"corvane-v", false},         {"corvane-v1.", false},
        {"corvane-v.1", false},      {"corvane-v1..2", false},     {"corvane-v1.x", false},
        {"corvane-v1.2.3-beta", false}, {"corvane", false},        {"xcorvane-v1", false},
        {"corvane-v1.2 ", false},    {"corvane-V1", false},        {"corvane-v١", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateInstall::isLegacyBinaryName(c.name), c.legacy) << c.name;
}

TEST(UpdateInstall, PrunesLegacyCopiesButNotTheActiveOneOrFolders) {
    testing::TempHome home;
    const auto dir = home.root() / "bin";
    for (const char* name : {"corvane-v1.18.0", "corvane-v1.19.2", "corvane-v2", "corvane-v1.x", "corvane-v1.2.3-beta",
                             "corvane", "corvane-v1.2", ".corvane-v3"}) {
        testing::writeRaw(dir / name, "x");
    }
    // corvane-v9 is a folder, so it is kept though its name is legacy. The active name
    // corvane-v1.2 is kept too, and ".corvane-v3" does not match the pattern.
    fs::create_directories(dir / "corvane-v9" / "inside");
    // The removed names come back sorted.
    EXPECT_EQ(UpdateInstall::pruneLegacyBinaries(dir, "corvane-v1.2"),
              (std::vector<std::string>{"corvane-v1.18.0", "corvane-v1.19.2", "corvane-v2"}));
    EXPECT_EQ(testing::namesIn(dir), (std::vector<std::string>{".corvane-v3", "corvane", "corvane-v1.2", "corvane-v1.2.3-beta",
                                                      "corvane-v1.x", "corvane-v9"}));
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(UpdateInstall::pruneLegacyBinaries(home.root() / "missing", "corvane").empty());
}

TEST(UpdateInstall, ResolvesTheInstallPath) {
    testing::TempHome home;
    const auto real = home.root() / "real";
    testing::writeRaw(real / "corvane", "exe");
    fs::permissions(real / "corvane", fs::perms(0755));
    testing::writeRaw(home.root() / "plain" / "corvane", "not executable");
    fs::create_directories(home.root() / "links");
    fs::create_symlink(real / "corvane", home.root() / "links" / "corvane");
    fs::create_symlink(real, home.root() / "linked-dir");

    const auto root = home.root().string();
    // PATH begins with an empty entry and has a double colon, a missing folder, and a folder whose
    // corvane is not executable. The non-executable file is skipped, so the link folder gives the
    // match.
    home.setEnv("PATH", ":" + root + "/none:" + root + "/plain::" + root + "/links");
    using UpdateInstall::resolveInstallPath;
    // A name without a folder is searched on PATH; links are resolved to the real file.
    EXPECT_EQ(resolveInstallPath(std::nullopt, "corvane"), real / "corvane");
    EXPECT_EQ(resolveInstallPath(std::string(" \t"), "corvane"), real / "corvane");
    EXPECT_EQ(resolveInstallPath(std::nullopt, root + "/links/./corvane"), real / "corvane");
    // Standardised before links are resolved; missing parts stay as written.
    EXPECT_EQ(resolveInstallPath(root + "/linked-dir/../new/corvane", std::nullopt), home.root() / "new" / "corvane");
    // linked-dir is followed to real, and the missing sub/corvane part is appended as written.
    EXPECT_EQ(resolveInstallPath(root + "/linked-dir/sub/corvane", std::nullopt), real / "sub" / "corvane");
    // Relative to the working directory.
    const auto before = fs::current_path();
    fs::current_path(home.root());
    // A relative path is taken from the current working directory; the previous working directory
    // is restored so later tests are unaffected.
    EXPECT_EQ(resolveInstallPath(std::string("plain/corvane"), std::nullopt), home.root() / "plain" / "corvane");
    fs::current_path(before);

    // No match on PATH, both arguments absent, and an unset PATH each throw
    // CannotResolveInstallPath.
    EXPECT_THROW(resolveInstallPath(std::nullopt, "no-such-program"), UpdateInstall::CannotResolveInstallPath);
    EXPECT_THROW(resolveInstallPath(std::nullopt, std::nullopt), UpdateInstall::CannotResolveInstallPath);
    home.setEnv("PATH", std::nullopt);
    EXPECT_THROW(resolveInstallPath(std::nullopt, "corvane"), UpdateInstall::CannotResolveInstallPath);
}

TEST(UpdateInstall, InstallsInOneRenameAndLeavesNoStagedFile) {
    testing::TempHome home;
    const auto dir = home.root() / "bin";
    testing::writeRaw(dir / "corvane", "old");
    // Under umask 077 a new file would get 0700, so the 0755 result shows the mode is set
    // explicitly rather than left to the umask.
    const mode_t previous = ::umask(077);
    UpdateInstall::installBytes("new bytes", dir / "corvane");
    ::umask(previous);
    EXPECT_EQ(testing::readAll(dir / "corvane"), "new bytes");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "corvane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The staged file does not remain in the folder after the install.
    EXPECT_EQ(testing::namesIn(dir), std::vector<std::string>{"corvane"});

    // A rename that cannot happen (a non-empty folder in the way) leaves everything as it was.
    fs::create_directories(dir / "folder" / "inside");
    // The non-empty folder blocks the move, so InstallError is thrown and no staged copy remains.
    // A missing target folder fails earlier, at staging.
    EXPECT_THROW(UpdateInstall::installBytes("x", dir / "folder"), UpdateInstall::InstallError);
    EXPECT_EQ(testing::namesIn(dir), (std::vector<std::string>{"corvane", "folder"}));
    EXPECT_THROW(UpdateInstall::installBytes("x", home.root() / "missing" / "corvane"), UpdateInstall::StagingError);
}

TEST(UpdateInstall, ARefusedStagedFileChangesNothing) {
    testing::TempHome home;
    const auto dir = home.root() / "bin";
    testing::writeRaw(dir / "corvane", "old");
    std::filesystem::path seen;
    // The third argument runs on the staged file before it is moved. It sees the new bytes in a
    // file in the target's folder, and its StagingError stops the install, leaving the old file
    // and no staged copy.
    const auto refuse = [&](const std::filesystem::path& staged) {
        seen = staged;
        EXPECT_EQ(testing::readAll(staged), "new bytes");
        throw UpdateInstall::StagingError("refused");
    };
    EXPECT_THROW(UpdateInstall::installBytes("new bytes", dir / "corvane", refuse), UpdateInstall::StagingError);
    EXPECT_EQ(seen.parent_path(), dir);
    EXPECT_EQ(testing::readAll(dir / "corvane"), "old");
    EXPECT_EQ(testing::namesIn(dir), std::vector<std::string>{"corvane"});
}

TEST(UpdateInstall, TheStagedBuildMustReportTheAnnouncedNewerVersion) {
    testing::TempHome home;
    struct Case {
        const char* script;
        const char* announced;
        bool explicitlyRequested;
        std::optional<std::string> refusal;
    };
    // Each script is the staged executable, and what it prints is its reported version. An
    // explicitly requested older version is allowed; otherwise the version must equal the
    // announced one and be newer than the running 1.20.0. A non-zero exit counts as no report even
    // after printing, and a program that hangs gets the timeout message.
    const Case cases[] = {
        {"echo 1.21.0", "1.21.0", false, std::nullopt},
        {"echo 1.19.0", "1.19.0", true, std::nullopt},
        {"echo 1.19.0", "1.19.0", false,
         "The downloaded executable (version '1.19.0') is not newer than the running one (1.20.0)."},
        {"echo 1.20.0", "1.20.0", false,
         "The downloaded executable (version '1.20.0') is not newer than the running one (1.20.0)."},
        {"echo 1.19.0", "9.9.9", false, "The downloaded executable reports version '1.19.0', not the announced 9.9.9."},
        {"echo 1.21.0; exit 1", "1.21.0", false, "The downloaded executable did not report its version."},
        {"exec sleep 30", "1.21.0", false, "The downloaded executable did not report its version in time."},
    };
    for (const auto& c : cases) {
        const auto staged = home.root() / "staged";
        // The same path is rewritten for each case, so no earlier script survives.
        testing::writeRaw(staged, std::string("#!/bin/sh\n") + c.script + "\n");
        std::filesystem::permissions(staged, std::filesystem::perms(0755));
        std::optional<std::string> refusal;
        try {
            UpdateInstall::verifyStagedVersion(staged, c.announced, "1.20.0", c.explicitlyRequested);
        } catch (const UpdateInstall::StagingError& error) {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal) << c.script;
    }
}

TEST(UpdateSettings, AcceptsSecureOrLoopbackOrigins) {
    struct Case {
        const char* text;
        std::optional<std::string> origin;
    };
    // https is accepted for any host, http only for loopback hosts. The scheme is lowercased, a
    // trailing slash dropped and spaces trimmed, and a port is kept even when it is the default.
    // Refused: a host that only begins like a loopback address, userinfo, any path, query or
    // fragment, other schemes, a missing scheme, and empty text.
    const Case cases[] = {
        {"https://updates.example.test", "https://updates.example.test"},
        {"HTTPS://updates.example.test:8443/", "https://updates.example.test:8443"},
        {" http://127.0.0.1:9000 ", "http://127.0.0.1:9000"},
        {"http://localhost", "http://localhost"},
        {"http://[::1]:80", "http://[::1]:80"},
        {"http://updates.example.test", std::nullopt},
        {"http://127.0.0.1.example.test", std::nullopt},
        {"https://user:pw@updates.example.test", std::nullopt},
        {"https://updates.example.test/downloads", std::nullopt},
        {"https://updates.example.test?x=1", std::nullopt},
        {"https://updates.example.test#f", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"file:///tmp/x", std::nullopt},
        {"updates.example.test", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateSettings::usableOrigin(c.text), c.origin) << c.text;
}

TEST(UpdateSettings, ArtifactNameIsOneEncodedSegment) {
    EXPECT_EQ(UpdateSettings::manifestURL("https://h"), "https://h/downloads/corvane-versions.json");
    EXPECT_EQ(UpdateSettings::artifactURL("https://h", "1.21.0"), "https://h/downloads/corvane-v1.21.0");
    // The version is percent-encoded as one path segment, so "/" and "?" become %2F and %3F and
    // cannot reach outside the downloads folder.
    EXPECT_EQ(UpdateSettings::artifactURL("https://h", "1.21.1-/../x?y"),
              "https://h/downloads/corvane-v1.21.1-%2F..%2Fx%3Fy");
    // Letters, digits, "~", "_", "." and "-" stay as they are. Everything else becomes uppercase
    // %XX, one per byte: space, "#", "%", the newline and each byte of a multi-byte UTF-8
    // character.
    EXPECT_EQ(UpdateSettings::percentEncodedSegment("a~b_c.d-e #%\xC3\xA9\n"), "a~b_c.d-e%20%23%25%C3%A9%0A");
}

}  // namespace
}  // namespace corvane::cli
