/*
 * Runs the built update command as a child process against a local fake HTTP server that serves a
 * version manifest and release artifacts, and checks its exit status, standard output, standard
 * error and the files it leaves behind. The fixture publishes a manifest listing 1.21.0 and
 * 1.19.0, each with the SHA-256 digest and a test signature of its artifact, and serves only the
 * 1.21.0 artifact; every other target answers 404. Each test then replaces replies through
 * serveManifest or setReplyFor before calling update or run, relying on a later reply for a target
 * replacing the earlier one. Artifacts are tiny shell scripts whose reported version can differ
 * from the version they are listed under.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/format/digest.hpp"
#include "support/ed25519_signer.hpp"
#include "support/fake_models_server.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ModelsReply;

// Target the update command fetches its manifest from; the hostile-version test compares recorded
// request targets against it.
constexpr const char* manifestTarget = "/downloads/corvane-versions.json";

// One manifest entry whose digest and signature are computed over the given bytes, so a case can
// sign one artifact under another version, e.g. release("1.21.0", oldArtifact) is validly signed
// yet the bytes report 1.19.0.
std::string release(const std::string& version, const std::string& artifact) {
    return R"({"version":")" + version + R"(","sha256_cli":")" + sha256Hex(artifact) + R"(","ed_signature_cli":")" +
           testing::testUpdateSignatureBase64(artifact) + "\"}";
}

class UpdateCommandTest : public ::testing::Test {
protected:
    // The catch-all 404 is set first so the specific manifest and artifact replies below take
    // precedence for their own targets; the tmp folder must exist because the binary is pointed at
    // it as TMPDIR.
    UpdateCommandTest() {
        fs::create_directories(temporary());
        // Anything not published is not found.
        server.setReply(ModelsReply::json(R"({"error":"not found"})", 404));
        serveManifest(R"({"latest":"1.21.0","versions":[)" + release("1.21.0", artifact) + "," +
                      release("1.19.0", oldArtifact) + "]}");
        server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, artifact, {}});
    }

    fs::path temporary() const { return home.root() / "tmp"; }
    void serveManifest(std::string body, int status = 200) {
        server.setReplyFor(manifestTarget, ModelsReply::json(std::move(body), status));
    }

    // An explicit endpoint, even an empty string, replaces the local server address; TMPDIR is
    // redirected so every test can check that no staged download is left behind.
    testing::ProcessResult run(const char* binary, const std::vector<std::string>& arguments,
                               std::optional<std::string> endpoint = std::nullopt) {
        testing::ProcessOptions options;
        options.environment["CORVANE_UPDATE_ENDPOINT"] =
            endpoint.value_or("http://127.0.0.1:" + std::to_string(server.port()));
        options.environment["TMPDIR"] = temporary().string();
        return testing::runProcess(binary, arguments, options);
    }
    // The keyed build verifies signatures made by testUpdateSignatureBase64, as the successful
    // installs below show.
    testing::ProcessResult update(const std::vector<std::string>& arguments) {
        return run(CORVANE_UPDATE_KEYED_BINARY, arguments);
    }

    testing::TempHome home;
    testing::FakeModelsServer server;
    // Releases that answer "--version" alone, in an empty environment, as corvane does.
    static std::string build(const std::string& version) {
        // Prints the version only when the arguments are exactly --version and HOME is unset or
        // empty; any other call prints nothing and exits non-zero because the failed test ends the
        // chain.
        return "#!/bin/sh\n[ \"$*\" = --version ] && [ -z \"$HOME\" ] && echo " + version + "\n";
    }
    const std::string artifact = build("1.21.0");
    const std::string oldArtifact = build("1.19.0");
};

TEST_F(UpdateCommandTest, ReportsTheDecisionWithoutInstalling) {
    // With --check nothing is downloaded, and the JSON reports the installed 1.20.0 against the
    // manifest's latest.
    const auto check = update({"update", "--check", "--json"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, R"({"command":"update","data":{"installed":"1.20.0","latest":"1.21.0",)"
                         R"("status":"update-available"},"next_actions":[],"ok":true,"schema_version":1})"
                         "\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string manifestLatest;
        std::string out;
    };
    // Manifest latest 1.20 counts as equal to the installed 1.20.0; --version 1.20.0 is up-to-date
    // even though 1.21.0 is listed; an older latest of 1.19.0 gives status "ahead" and still exits
    // 0.
    const Case cases[] = {
        {{"update", "--check"}, "1.21.0", "Update available: v1.20.0 -> v1.21.0.\n"},
        // The install path is not looked at before an install.
        {{"update", "--check", "--install-path", "/opt/homebrew/Cellar/corvane/bin/corvane"}, "1.21.0",
         "Update available: v1.20.0 -> v1.21.0.\n"},
        {{"update", "--version", "1.20.0"}, "1.21.0", "Corvane CLI is already up-to-date (v1.20.0).\n"},
        {{"update", "--check"}, "1.20", "Corvane CLI is already up-to-date (v1.20.0).\n"},
        {{"update"}, "1.19.0", "Installed version (v1.20.0) is newer than manifest latest (v1.19.0).\n"},
        {{"update", "--json"}, "1.19.0",
         R"({"command":"update","data":{"installed":"1.20.0","latest":"1.19.0","status":"ahead"},)"
         R"("next_actions":[],"ok":true,"schema_version":1})"
         "\n"},
    };
    for (const auto& c : cases) {
        // An empty versions list is enough here because none of these cases installs anything.
        serveManifest(R"({"latest":")" + c.manifestLatest + R"(","versions":[]})");
        const auto result = update(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
    }
    // Deciding alone must not stage any file in the temporary folder.
    EXPECT_TRUE(testing::namesIn(temporary()).empty());
}

TEST_F(UpdateCommandTest, InstallsTheVerifiedArtifactAndPrunesLegacyCopies) {
    const auto dir = home.root() / "bin";
    // Only names of the form corvane-v followed by purely numeric parts are pruned (v1.18.0,
    // v1.19.2, v2); v1.x and v1.2.3-beta survive, as does the installed file itself.
    for (const char* name : {"corvane-v1.18.0", "corvane-v1.19.2", "corvane-v2", "corvane-v1.x", "corvane-v1.2.3-beta",
                             "corvane"}) {
        testing::writeRaw(dir / name, "previous");
    }
    const auto result = update({"update", "--install-path", (dir / "corvane").string(), "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, R"({"command":"update","data":{"from":"1.20.0","path":")" + (dir / "corvane").string() +
                              R"(","removed_legacy_binaries":["corvane-v1.18.0","corvane-v1.19.2","corvane-v2"],)"
                              R"("status":"updated","to":"1.21.0"},"next_actions":[],"ok":true,"schema_version":1})"
                              "\n");
    EXPECT_EQ(testing::readAll(dir / "corvane"), artifact);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "corvane").c_str(), &info), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be
    // exactly 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(testing::namesIn(dir), (std::vector<std::string>{"corvane", "corvane-v1.2.3-beta", "corvane-v1.x"}));
    EXPECT_TRUE(testing::namesIn(temporary()).empty());

    // A missing folder is made; text mode, no pruning to report.
    const auto fresh = home.root() / "new" / "deeper" / "corvane";
    // The missing parent folders are created; --no-prune leaves no removal line in the text
    // output.
    const auto text = update({"update", "--install-path", fresh.string(), "--no-prune"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "Updated Corvane CLI v1.20.0 -> v1.21.0 at " + fresh.string() + "\n");
    EXPECT_EQ(testing::readAll(fresh), artifact);

    // An explicit downgrade installs the listed older release.
    server.setReplyFor("/downloads/corvane-v1.19.0", ModelsReply{200, oldArtifact, {}});
    // Written after the first prune, so the downgrade's report names exactly this one file.
    testing::writeRaw(dir / "corvane-v1.0", "legacy");
    const auto downgrade = update({"update", "--version", "1.19.0", "--install-path", (dir / "corvane").string()});
    EXPECT_EQ(downgrade.status, 0) << downgrade.err;
    EXPECT_EQ(downgrade.out, "Updated Corvane CLI v1.20.0 -> v1.19.0 at " + (dir / "corvane").string() +
                                 "\nRemoved legacy binaries: corvane-v1.0\n");
    EXPECT_EQ(testing::readAll(dir / "corvane"), oldArtifact);
}

// Without --install-path, the target is taken from how the binary was started: the symlink is
// followed and the real file behind it is replaced, while the link itself still points to the same
// place.
TEST_F(UpdateCommandTest, StartedThroughALinkReplacesTheFileBehindIt) {
    const auto real = home.root() / "cli" / "corvane";
    fs::create_directories(real.parent_path());
    // The keyed binary copies itself in here so it can run as the installed program that updates
    // itself.
    fs::copy_file(CORVANE_UPDATE_KEYED_BINARY, real);
    fs::permissions(real, fs::perms(0755));
    // Legacy copies are pruned next to the real file, not next to the link.
    testing::writeRaw(real.parent_path() / "corvane-v1.19.0", "legacy");
    const auto link = home.root() / "bin" / "corvane";
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);

    const auto result = run(link.c_str(), {"update"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Updated Corvane CLI v1.20.0 -> v1.21.0 at " + real.string() +
                              "\nRemoved legacy binaries: corvane-v1.19.0\n");
    EXPECT_EQ(testing::readAll(real), artifact);
    EXPECT_EQ(fs::read_symlink(link), real);
}

// Each case arranges a bad reply or argument, expects exit 1, empty stdout and an exact error,
// then checks that the installed file, the folder listing and the nested folder are untouched.
TEST_F(UpdateCommandTest, FailuresLeaveTheInstalledFileAlone) {
    const auto dir = home.root() / "bin";
    const auto installed = dir / "corvane";
    testing::writeRaw(installed, "previous");
    fs::create_directories(dir / "folder" / "inside");
    const std::string path = installed.string();

    const std::string networkHint = "\n  Hint: Check your network connection and retry.\n";
    const std::string integrityHint =
        "\n  Hint: Do not install this artifact. Retry later or report the manifest mismatch.\n";
    const std::string trustHint =
        "\n  Hint: Wait for a signed release manifest or install from an independently verified artifact.\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> arguments;
        std::string err;
    };
    // A 301 is reported as a failure rather than followed; a body of 1 MiB plus one byte is
    // rejected as too large; version 1.21 finds no entry although 1.21.0 is listed, so the entry
    // lookup is exact even though 1.20 counted as 1.20.0 when comparing.
    const Case cases[] = {
        {"missing manifest", [&] { serveManifest("{}", 404); }, {"update", "--check"},
         "Error [E020]: Failed to fetch version manifest: HTTP status 404" + networkHint},
        {"redirected manifest", [&] { server.setReplyFor(manifestTarget, ModelsReply::redirect("/elsewhere")); },
         {"update", "--check"}, "Error [E020]: Failed to fetch version manifest: HTTP status 301" + networkHint},
        {"manifest without versions", [&] { serveManifest(R"({"latest":"1.21.0"})"); }, {"update", "--check"},
         "Error [E020]: Failed to fetch version manifest: The version manifest has no \"versions\"." + networkHint},
        {"huge manifest", [&] { serveManifest(std::string(1024 * 1024 + 1, ' ')); }, {"update", "--check"},
         "Error [E020]: Failed to fetch version manifest: response too large" + networkHint},
        {"invalid target", [&] {}, {"update", "--version", "v2"},
         "Error [E021]: Invalid target version 'v2'.\n  Hint: Use semantic version format like 1.2.0.\n"},
        {"tampered artifact",
         [&] { server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, artifact + " ", {}}); },
         {"update", "--install-path", path},
         "Error [E028]: Downloaded update failed integrity verification: CLI checksum mismatch (expected " +
             sha256Hex(artifact) + ", got " + sha256Hex(artifact + " ") + ")." + integrityHint},
        {"signature over other bytes",
         [&] {
             // The digest matches the served bytes but the signature covers "other", so only the
             // signature check can reject it.
             serveManifest(R"({"latest":"1.21.0","versions":[{"version":"1.21.0","sha256_cli":")" +
                           sha256Hex(artifact) + R"(","ed_signature_cli":")" +
                           testing::testUpdateSignatureBase64("other") + "\"}]}");
         },
         {"update", "--install-path", path},
         "Error [E028]: Downloaded update failed integrity verification: The CLI update signature is not valid for "
         "the downloaded artifact." + integrityHint},
        {"empty artifact", [&] { server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, "", {}}); },
         {"update", "--install-path", path},
         "Error [E023]: Failed to download v1.21.0: Downloaded file was empty.\n"
         "  Hint: Retry later or verify downloads are reachable.\n"},
        {"no release entry", [&] {}, {"update", "--version", "1.21", "--install-path", path},
         "Error [E028]: Update metadata is not trusted: Version 1.21 has no release entry in the update manifest." +
             trustHint},
        {"older signed build announced as the latest",
         [&] {
             // Digest and signature both match, so only running the download and reading its
             // version catches the mismatch.
             serveManifest(R"({"latest":"1.21.0","versions":[)" + release("1.21.0", oldArtifact) + "]}");
             server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, oldArtifact, {}});
         },
         {"update", "--install-path", path},
         "Error [E028]: Downloaded update failed integrity verification: The downloaded executable reports version "
         "'1.19.0', not the announced 1.21.0." + integrityHint},
        {"signed bytes that are no program",
         [&] {
             // Bytes without a "#!" line cannot be executed, and the error text carries the
             // system's exec failure message.
             serveManifest(R"({"latest":"1.21.0","versions":[)" + release("1.21.0", "not a program") + "]}");
             server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, "not a program", {}});
         },
         {"update", "--install-path", path},
         "Error [E028]: Downloaded update failed integrity verification: The downloaded executable could not be run: "
         "Exec format error" + integrityHint},
        {"a build that stays silent",
         [&] {
             // The script exits 0 but prints no version, which is still rejected.
             serveManifest(R"({"latest":"1.21.0","versions":[)" + release("1.21.0", "#!/bin/sh\nexit 0\n") + "]}");
             server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, "#!/bin/sh\nexit 0\n", {}});
         },
         {"update", "--install-path", path},
         "Error [E028]: Downloaded update failed integrity verification: The downloaded executable did not report its "
         "version." + integrityHint},
        {"folder as install path", [&] {}, {"update", "--install-path", (dir / "folder").string()},
         "Error [E022]: Install path is not a regular file: " + (dir / "folder").string() +
             "\n  Hint: Pass --install-path explicitly (for example /usr/local/bin/corvane).\n"},
        {"homebrew", [&] {}, {"update", "--install-path", (home.root() / "Cellar" / "corvane").string()},
         "Error [E027]: This install appears to be managed by Homebrew (" +
             (home.root() / "Cellar" / "corvane").string() + ").\n  Hint: Use 'brew upgrade corvane' instead.\n"},
    };
    // Cases with an empty arrange rely on the reset at the end of the previous iteration.
    for (const auto& c : cases) {
        c.arrange();
        const auto result = update(c.arguments);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(testing::readAll(installed), "previous") << c.name;
        EXPECT_EQ(testing::namesIn(dir), (std::vector<std::string>{"corvane", "folder"})) << c.name;
        EXPECT_TRUE(fs::exists(dir / "folder" / "inside")) << c.name;
        // Back to the good manifest and artifact.
        serveManifest(R"({"latest":"1.21.0","versions":[)" + release("1.21.0", artifact) + "]}");
        server.setReplyFor("/downloads/corvane-v1.21.0", ModelsReply{200, artifact, {}});
    }
    // The Cellar path is refused from its text alone; nothing is created there.
    EXPECT_FALSE(fs::exists(home.root() / "Cellar"));
    EXPECT_TRUE(testing::namesIn(temporary()).empty());

    // In JSON mode the error goes to stdout as an object with ok false, and the exit status is
    // still 1.
    const auto json = update({"update", "--json", "--version", "x"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, R"({"command":"update","error":{"code":"E021","message":"Invalid target version 'x'.",)"
                        R"("recoverable":true,"suggestion":"Use semantic version format like 1.2.0."},)"
                        R"("next_actions":[],"ok":false,"schema_version":1})"
                        "\n");
}

// The version text from a signed manifest entry is percent-encoded as a single path segment: '/'
// becomes %2F and '?' becomes %3F while the dots stay, so the download target cannot climb or add
// a query.
TEST_F(UpdateCommandTest, HostileVersionTextStaysOnePathSegment) {
    const std::string hostile = "1.21.1-/../x?y";
    serveManifest(R"({"latest":"1.21.0","versions":[)" + release(hostile, artifact) + "]}");
    const auto result = update({"update", "--version", hostile, "--install-path", (home.root() / "corvane").string()});
    // The encoded target has no reply of its own, so the catch-all 404 fails the download.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error [E023]: Failed to download v1.21.1-/../x?y: HTTP status 404\n"
                          "  Hint: Retry later or verify downloads are reachable.\n");
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    // Exactly two requests are made: the manifest and the encoded download.
    EXPECT_EQ(targets, (std::vector<std::string>{manifestTarget, "/downloads/corvane-v1.21.1-%2F..%2Fx%3Fy"}));
}

// The unset build rejects an empty endpoint, an http endpoint on a non-local host and an https
// endpoint with user info before making any request, as the request count of zero confirms.
TEST_F(UpdateCommandTest, ABuildWithoutSettingsRefusesEveryUpdate) {
    const std::string noEndpoint =
        "Error [E020]: Failed to fetch version manifest: No usable update endpoint is configured.\n"
        "  Hint: Check your network connection and retry.\n";
    for (const std::string endpoint : {"", "http://updates.example.test", "https://user@127.0.0.1"}) {
        const auto result = run(CORVANE_UPDATE_UNSET_BINARY, {"update", "--check"}, endpoint);
        EXPECT_EQ(result.status, 1) << endpoint;
        EXPECT_EQ(result.err, noEndpoint) << endpoint;
    }
    EXPECT_EQ(server.requestCount(), 0u);

    const auto installed = home.root() / "bin" / "corvane";
    testing::writeRaw(installed, "previous");
    // With the default local endpoint the unset build gets further but fails on its embedded key,
    // leaving the installed file and its folder untouched.
    const auto result = run(CORVANE_UPDATE_UNSET_BINARY, {"update", "--install-path", installed.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "Error [E028]: Downloaded update failed integrity verification: The embedded CLI update public key is "
              "invalid.\n  Hint: Do not install this artifact. Retry later or report the manifest mismatch.\n");
    EXPECT_EQ(testing::readAll(installed), "previous");
    EXPECT_EQ(testing::namesIn(installed.parent_path()), std::vector<std::string>{"corvane"});
}

}  // namespace
}  // namespace corvane
