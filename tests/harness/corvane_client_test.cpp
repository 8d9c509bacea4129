/*
 * Exercises CorvaneClient from end to end using small shell scripts written under a temporary
 * home. It checks how candidate paths come from WLFT_CORVANE_PATH or three fixed locations, and
 * how discover runs each candidate with --version and capabilities --json, choosing with or
 * without the capability minimum. It also checks how the command methods pass argument vectors and
 * turn output or a non-zero exit into AnyJSON or WayloftError, and how routePort picks a port from
 * route status. SetUp clears the override before every test, so discovery falls back to the fixed
 * paths unless a test sets it.
 */
#include "harness/core/proxy_client/corvane_client.hpp"

#include "harness/core/error.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace wayloft {
namespace {

using corvane::testing::TempHome;
namespace fs = std::filesystem;

// The full set, which passes the minimum.
const std::string kCompatible =
    R"({"active_model_aliasing":1,"attributed_usage":2,"fernhold_route":1,"independent_request":2,)"
    R"("page_agent_copy":1,"request_attribution":2,"route_control":2,"route_metadata":2,"route_test":1,)"
    R"("session_storage":2})";
// Decodes, but without attributed_usage it fails isCompatible.
const std::string kWithoutUsage =
    R"({"active_model_aliasing":1,"independent_request":2,"request_attribution":2,"route_control":2,)"
    R"("route_metadata":2,"session_storage":2})";
// Lacks the required session_storage, so decode throws and discovery gets no capabilities.
const std::string kWithoutStorage = R"({"active_model_aliasing":1,"request_attribution":2,"route_control":2})";

// Creates parent directories, writes the text and gives the owner all permissions. With executable
// false the owner may only read and write, which produces a candidate that exists but cannot run.
void writeExecutable(const fs::path& path, const std::string& text, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A corvane stand-in: "--version" prints `version` and exits with `versionStatus`;
// "capabilities --json" prints the file beside it (so any bytes can be served).
void writeFakeCorvane(const fs::path& path, const std::string& capabilities, int versionStatus = 0,
                      const std::string& version = "1.20.0\\n") {
    fs::create_directories(path.parent_path());
    // The script finds this file through $0, so output of any size or shape, even megabytes,
    // reaches the client without passing through the shell's quoting.
    std::ofstream(path.string() + ".caps") << capabilities;
    // version is spliced inside single quotes, so it must contain no quote. The default holds a
    // literal backslash-n, which printf turns into a newline that discover must strip, leaving
    // "1.20.0".
    writeExecutable(path, "#!/bin/sh\n"
                          "case \"$1\" in\n"
                          "--version) printf '" + version + "'; exit " + std::to_string(versionStatus) + ";;\n"
                          "capabilities) cat \"$0.caps\";;\n"
                          "esac\n");
}

class CorvaneClientTest : public ::testing::Test {
public:
    // TMPDIR points into the temporary root so no test writes outside it.
    void SetUp() override {
        temp.setEnv("WLFT_CORVANE_PATH", std::nullopt);
        fs::create_directories(temp.root() / "tmp");
        temp.setEnv("TMPDIR", (temp.root() / "tmp").string());
    }
    // Every Wayloft path lives under root/wayloft, so DiscoveryTable can reset a case by deleting
    // that one tree.
    WayloftPaths paths() const { return WayloftPaths(temp.root() / "wayloft"); }
    fs::path stable() const { return paths().corvaneStable(); }
    fs::path legacy() const { return paths().legacyCorvane(); }
    fs::path bin(const std::string& name) const { return temp.root() / "bin" / name; }

    TempHome temp;
    ProcessRunner runner;
};

TEST_F(CorvaneClientTest, CandidatesAreTheOverrideAloneOrTheThreeFixedLocations) {
    CorvaneClient client(paths(), runner);
    // The override comes back verbatim: the spaces and the tilde in " ~/x " are neither trimmed
    // nor expanded.
    EXPECT_EQ(client.candidates(std::string(" ~/x ")), std::vector<fs::path>{" ~/x "});
    // The search order is stable, then the app bundle helper, then legacy. The bundle path is
    // absolute and outside the temporary root, so these tests never create it.
    const std::vector<fs::path> defaults{stable(), "/Applications/Corvane.app/Contents/Helpers/corvane", legacy()};
    EXPECT_EQ(client.candidates(std::string()), defaults);
    // An empty string and nullopt both mean no override.
    EXPECT_EQ(client.candidates(std::nullopt), defaults);
    // Without an argument, candidates reads the environment, and a relative path stays relative.
    temp.setEnv("WLFT_CORVANE_PATH", "relative/corvane");
    EXPECT_EQ(client.candidates(), std::vector<fs::path>{"relative/corvane"});
    temp.setEnv("WLFT_CORVANE_PATH", "");  // read afresh on every call
    EXPECT_EQ(client.candidates(), defaults);
}

TEST_F(CorvaneClientTest, DiscoveryTable) {
    // found unset means discover must return nullopt. hasCapabilities says whether the returned
    // runtime carries decoded capabilities.
    struct Expectation {
        std::optional<std::string> found;  // "stable", "legacy" or "override"
        bool hasCapabilities = false;
    };
    // required and relaxed give the expected outcome for discover(true) and discover(false) on the
    // same files. override is mapped to an environment value in the loop below.
    struct Case {
        const char* name;
        std::function<void(CorvaneClientTest&)> arrange;
        std::optional<std::string> override;
        Expectation required, relaxed;
    };
    const Case cases[] = {
        {"non-executable override: nothing, defaults untried",
         [](auto& t) {
             // The stable program is fully compatible, yet an override that cannot run yields
             // nothing, because an override replaces the defaults rather than preceding them.
             writeFakeCorvane(t.stable(), kCompatible);
             writeExecutable(t.bin("corvane"), "#!/bin/sh\nexit 0\n", false);
         },
         "override", {}, {}},
        {"missing override: nothing", [](auto& t) { writeFakeCorvane(t.stable(), kCompatible); }, "missing", {}, {}},
        {"empty override: defaults tried", [](auto& t) { writeFakeCorvane(t.legacy(), kCompatible); }, "",
         {"legacy", true}, {"legacy", true}},
        {"--version exiting 1 is skipped in both modes",
         [](auto& t) {
             // Here --version exits 1, so this candidate is passed over in both modes and legacy
             // is reported.
             writeFakeCorvane(t.stable(), kCompatible, 1);
             writeFakeCorvane(t.legacy(), kCompatible);
         },
         std::nullopt, {"legacy", true}, {"legacy", true}},
        {"null capabilities", [](auto& t) { writeFakeCorvane(t.stable(), "null"); }, std::nullopt, {},
         {"stable", false}},
        {"no session_storage", [](auto& t) { writeFakeCorvane(t.stable(), kWithoutStorage); }, std::nullopt, {},
         {"stable", false}},
        {"no attributed_usage", [](auto& t) { writeFakeCorvane(t.stable(), kWithoutUsage); }, std::nullopt, {},
         {"stable", true}},
        {"first incompatible, second compatible",
         [](auto& t) {
             // With the requirement, stable is skipped for the compatible legacy. Without it, the
             // first candidate that answers wins even though its capabilities fail the minimum.
             writeFakeCorvane(t.stable(), kWithoutUsage);
             writeFakeCorvane(t.legacy(), kCompatible);
         },
         std::nullopt, {"legacy", true}, {"stable", true}},
        {"half a JSON object", [](auto& t) { writeFakeCorvane(t.stable(), R"({"route_control":2,)"); },
         std::nullopt, {}, {"stable", false}},
        {"an array where the object belongs", [](auto& t) { writeFakeCorvane(t.stable(), "[" + kCompatible + "]"); },
         std::nullopt, {}, {"stable", false}},
        {"megabytes of output", [](auto& t) { writeFakeCorvane(t.stable(), std::string(3 << 20, '[')); },
         std::nullopt, {}, {"stable", false}},
        {"a candidate that crashes",
         [](auto& t) {
             // The script kills itself with SIGSEGV. A crash counts like any failed run, and
             // discovery moves on to legacy.
             writeExecutable(t.stable(), "#!/bin/sh\nkill -SEGV $$\n");
             writeFakeCorvane(t.legacy(), kCompatible);
         },
         std::nullopt, {"legacy", true}, {"legacy", true}},
        {"a directory is no candidate",
         [](auto& t) {
             // A directory at the stable path is skipped. legacy lacks attributed_usage, so it is
             // found only in relaxed mode.
             fs::create_directories(t.stable());
             writeFakeCorvane(t.legacy(), kWithoutUsage);
         },
         std::nullopt, {}, {"legacy", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are removed so files from the previous case cannot satisfy this one.
        fs::remove_all(temp.root() / "wayloft");
        fs::remove_all(temp.root() / "bin");
        c.arrange(*this);
        // Unset clears the variable. "override" points at bin/corvane and "missing" at a
        // nonexistent bin/nothing. Any other text, including an empty string, is set literally.
        if (!c.override) temp.setEnv("WLFT_CORVANE_PATH", std::nullopt);
        else if (*c.override == "override" || *c.override == "missing")
            temp.setEnv("WLFT_CORVANE_PATH", bin(*c.override == "override" ? "corvane" : "nothing").string());
        else temp.setEnv("WLFT_CORVANE_PATH", *c.override);

        CorvaneClient client(paths(), runner);
        // Both modes run against the same files and the same client.
        for (bool require : {true, false}) {
            SCOPED_TRACE(require ? "with the requirement" : "without it");
            const Expectation& expected = require ? c.required : c.relaxed;
            auto runtime = client.discover(require);
            if (!expected.found) {
                EXPECT_EQ(runtime, std::nullopt);
                continue;
            }
            ASSERT_TRUE(runtime);
            EXPECT_EQ(runtime->url, *expected.found == "stable" ? stable() : legacy());
            // The trailing newline printed by --version is not part of the version.
            EXPECT_EQ(runtime->version, "1.20.0");
            EXPECT_EQ(runtime->capabilities.has_value(), expected.hasCapabilities);
            if (require) {
                // In required mode the capabilities must be present, since this line dereferences
                // the optional without checking.
                EXPECT_TRUE(runtime->capabilities->isCompatible());
            }
        }
    }
}

// A corvane stand-in for the commands: it logs its arguments one per line, then answers.
class CorvaneCommandsTest : public CorvaneClientTest {
protected:
    // The script overwrites $0.args on every call, so loggedArguments shows only the latest
    // command. It answers according to its first two arguments, and unknown pairs print nothing
    // and exit 0.
    void SetUp() override {
        CorvaneClientTest::SetUp();
        writeExecutable(bin("corvane"), "#!/bin/sh\n"
                                        "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                        "case \"$1 $2\" in\n"
                                        "'route status') printf '{\"port\":4100,\"reachable\":true}\\n';;\n"
                                        "'route set') printf ' {\"error\":{\"code\":\"E001\"}} \\n'; exit 1;;\n"
                                        "'route ensure') printf 'warning\\n' >&2; exit 3;;\n"
                                        "'models --provider') printf 'not json\\n';;\n"
                                        "'telemetry --client') printf '{\"requests\":2}';;\n"
                                        "esac\n");
    }
    // Reads one argument per line, so an argument containing a newline would show up as two
    // entries.
    std::vector<std::string> loggedArguments() const {
        std::vector<std::string> lines;
        std::ifstream in(bin("corvane").string() + ".args");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(CorvaneCommandsTest, RunsTheCommandsWithTheirArgumentsAndDecodesTheOutput) {
    CorvaneClient client(paths(), runner);
    const fs::path corvane = bin("corvane");
    AnyJSON status = client.routeStatus(corvane);
    // Every command gets --json appended as its last argument.
    EXPECT_EQ(loggedArguments(), (std::vector<std::string>{"route", "status", "--json"}));
    EXPECT_EQ(status.value({"port"})->integerValue(), 4100);
    EXPECT_EQ(routePort(status), 4100);

    // The session id is parsed from lowercase text but passed in uppercase, as the logged
    // arguments show.
    auto session = Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(client.telemetry(corvane, *session).value({"requests"})->integerValue(), 2);
    EXPECT_EQ(loggedArguments(), (std::vector<std::string>{"telemetry", "--client", "wayloft", "--session-id",
                                                           "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "--json"}));

    // Arguments travel as vector elements: blanks and quotes are no shell syntax.
    try {
        // The provider text holds a space and a semicolon. Because it travels as one vector
        // element, the script receives it whole and it is never run as a shell command.
        client.models(corvane, "my provider; rm -rf");
        ADD_FAILURE() << "not JSON was accepted";
    } catch (const WayloftError& error) {
        // The error payload joins the arguments with spaces, and message() adds the "Invalid JSON
        // from" prefix in front of it.
        EXPECT_EQ(error, WayloftError::invalidJSON("models --provider my provider; rm -rf --json"));
        EXPECT_EQ(error.message(), "Invalid JSON from models --provider my provider; rm -rf --json");
    }
    EXPECT_EQ(loggedArguments(), (std::vector<std::string>{"models", "--provider", "my provider; rm -rf", "--json"}));
}

TEST_F(CorvaneCommandsTest, AFailingCommandCarriesStandardErrorElseStandardOutputUntrimmed) {
    CorvaneClient client(paths(), runner);
    const fs::path corvane = bin("corvane");
    try {
        // The integer port 4000 is passed as the string "4000".
        client.setRoute(corvane, "p", "m", 4000);
        ADD_FAILURE() << "status 1 was accepted";
    } catch (const WayloftError& error) {
        // Standard error is empty here, so standard output is carried as is, with its leading
        // space and trailing newline intact.
        EXPECT_EQ(error, WayloftError::commandFailed(" {\"error\":{\"code\":\"E001\"}} \n"));
    }
    EXPECT_EQ(loggedArguments(),
              (std::vector<std::string>{"route", "set", "--provider", "p", "--model", "m", "--port", "4000", "--json"}));
    try {
        client.ensureRoute(corvane);
        ADD_FAILURE() << "status 3 was accepted";
    } catch (const WayloftError& error) {
        // With exit status 3, the text written to standard error becomes the error.
        EXPECT_EQ(error, WayloftError::commandFailed("warning\n"));
    }
    // The runner's own failure passes through unchanged.
    EXPECT_THROW(client.routeStatus(bin("absent")), std::system_error);
}

TEST_F(CorvaneClientTest, NoCompatibleProgramGivesTheCallersIncompatibilityText) {
    // Only stable exists, and it lacks attributed_usage, so strict discovery finds nothing.
    writeFakeCorvane(stable(), kWithoutUsage);
    CorvaneClient client(paths(), runner);
    ASSERT_EQ(client.discover(true), std::nullopt);
    // discover only returns nullopt. The caller builds the incompatibility error from
    // routeRequirement.
    EXPECT_EQ(WayloftError::incompatibleCorvane(std::string(CorvaneClient::routeRequirement)).message(),
              "Incompatible Corvane runtime: the shared route, attribution, metadata and usage contracts are "
              "required; run wlft doctor --json");
}

TEST(RoutePort, TakesOnlyAnIntegerPortInRange) {
    struct Case {
        const char* status;
        int port;
    };
    // Only an integer from 1 to 65535 under the top-level "port" key is taken. A quoted "4100",
    // 4100.5, 0, 70000, -4100, null, an array or a nested port all fall back to 4000.
    const Case cases[] = {
        {R"({"port":4100})", 4100}, {R"({"port":1})", 1},       {R"({"port":65535})", 65535},
        {R"({})", 4000},            {R"({"port":"4100"})", 4000}, {R"({"port":4100.5})", 4000},
        {R"({"port":0})", 4000},    {R"({"port":70000})", 4000}, {R"({"port":-4100})", 4000},
        {R"({"port":null})", 4000}, {R"([4100])", 4000},        {R"({"route":{"port":4100}})", 4000},
    };
    for (const auto& c : cases) EXPECT_EQ(routePort(AnyJSON::decode(c.status)), c.port) << c.status;
    // A missing status also gives the default 4000.
    EXPECT_EQ(routePort(std::nullopt), 4000);
}

}  // namespace
}  // namespace wayloft
