/*
 * Tests how XcodeBuildDetector finds the selected installation and its build number. It asks
 * xcode-select, here a shell script alone on PATH, for the developer directory and maps that
 * directory to its enclosing .app bundle. If that gives nothing, it tries the given candidate list
 * in order. A bundle qualifies only with the Xcode identifier and a version string. The build
 * number comes from version.plist first, then from Info.plist keys. The fixture writes these
 * bundles under a temporary home.
 */
#include "core/config/xcode_build_detector.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>

#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane::XcodeBuildDetector {
namespace {

namespace fs = std::filesystem;

// Wraps the body in a minimal plist with no DOCTYPE.
std::string plistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
           "</dict>\n</plist>\n";
}

// std::map iterates in sorted key order, so entries are written by key rather than in the order
// given.
std::string entries(const std::map<std::string, std::string>& strings) {
    std::string body;
    for (const auto& [key, value] : strings) body += "<key>" + key + "</key><string>" + value + "</string>\n";
    return body;
}

class XcodeBuildDetectorTest : public ::testing::Test {
protected:
    // Info.plist is always written, but version.plist only when a body is given; the build-source
    // rows rely on that absence.
    fs::path bundle(const std::string& name, const std::string& infoBody, const std::optional<std::string>& versionBody = {}) {
        const fs::path path = home.root() / "Applications" / name;
        testing::writeRaw(path / "Contents" / "Info.plist", plistXml(infoBody));
        if (versionBody) testing::writeRaw(path / "Contents" / "version.plist", plistXml(*versionBody));
        return path;
    }
    // Builds a qualifying bundle with identifier and version in Info.plist and the build in
    // version.plist.
    fs::path xcode(const std::string& name, const std::string& version, const std::string& build) {
        return bundle(name,
                      entries({{"CFBundleIdentifier", "com.apple.dt.Xcode"}, {"CFBundleShortVersionString", version}}),
                      entries({{"ProductBuildVersion", build}}));
    }
    // A fake xcode-select running `script`, alone on PATH; empty script: no tool at all.
    void tool(const std::string& script) {
        // PATH is set to this directory alone, so only the script, or nothing, can be found.
        // Removing the old script first keeps an empty script from leaving an earlier tool behind.
        const fs::path bin = home.root() / "bin";
        fs::create_directories(bin);
        fs::remove(bin / "xcode-select");
        if (!script.empty()) {
            testing::writeRaw(bin / "xcode-select", "#!/bin/sh\n" + script + "\n");
            ::chmod((bin / "xcode-select").c_str(), 0755);
        }
        home.setEnv("PATH", bin.string());
    }
    // The path is single-quoted in the script, so it must not contain a single quote.
    void selecting(const fs::path& path) { tool("printf '%s\\n' '" + path.string() + "'"); }

    testing::TempHome home;
};

TEST_F(XcodeBuildDetectorTest, SelectionAndFallbacks) {
    const auto standard = xcode("Xcode.app", "27.0", "27A5194q");
    const auto beta = xcode("Xcode-beta.app", "27.1", "27B1");
    const auto renamed = xcode("Xcode-27.app", "27.0", "27C1");
    // In both candidate lists the beta comes before the standard Xcode.
    const std::vector<fs::path> both{beta, standard};

    // A bundle under another name, selected, wins over the fallbacks.
    selecting(renamed / "Contents" / "Developer");
    // Selecting a directory inside the renamed bundle returns that installation, with version and
    // build read from its plists, even though it is not in the list.
    EXPECT_EQ(detectSelectedInstallation(both), (Installation{renamed, "27.0", "27C1"}));

    // The stand-alone tools lie in no bundle: the beta comes first among the fallbacks.
    selecting("/Library/Developer/CommandLineTools");
    EXPECT_EQ(detectSelectedInstallation(both)->path, beta);

    // Selecting the standard Xcode drops its later duplicate, so it is tried before the beta.
    selecting(standard / "Contents" / "Developer" / "");
    // The trailing empty component adds a trailing slash; the selection still maps to the standard
    // bundle, which is moved to the front with its later duplicate removed.
    EXPECT_EQ(selectedBundleCandidates(both), (std::vector<fs::path>{standard, beta}));
    // "." and ".." components are normalized before comparing, so "standard/." counts as the same
    // bundle as the selection.
    selecting(standard / "Contents" / ".." / "Contents" / "Developer");
    EXPECT_EQ(selectedBundleCandidates({beta, standard / "." }), (std::vector<fs::path>{standard, beta}));

    // No tool at all, and nothing at the fallbacks: none.
    tool("");
    // A candidate that does not exist qualifies as nothing, and there is no tool, so the result is
    // nullopt.
    EXPECT_EQ(detectSelectedInstallation({home.root() / "none.app"}), std::nullopt);
    // With no tool, the first qualifying fallback is the beta, whose build is "27B1".
    EXPECT_EQ(detectSelectedBuild(both), "27B1");
}

TEST_F(XcodeBuildDetectorTest, ToolFailuresGiveNoSelection) {
    const auto selected = xcode("Xcode-27.app", "27.0", "27C1");
    const std::string path = (selected / "Contents" / "Developer").string();
    // Each row fails for its own reason: a non-zero exit despite correct output, bytes before the
    // path, whitespace-only output, a path in no bundle, more output than the detector accepts,
    // and a script that blocks and sleeps until it is cut off.
    const std::string rows[] = {
        "printf '%s\\n' '" + path + "'; exit 1",
        "printf '\\377\\376" + path + "'",
        "printf '   \\n  \\n'",
        "printf '/no/bundle/here\\n'",
        "printf '%s\\n' '" + path + "'; /usr/bin/yes | /usr/bin/head -c 70000",
        "/bin/cat >/dev/null; printf '%s' '" + path + "'; exec /bin/sleep 120",
    };
    for (const auto& script : rows) {
        tool(script);
        // The elapsed time shows the call ends well before the script's sleep would.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(selectedDeveloperDirectory(), std::nullopt) << script;
        // Ended by the tool's own limit of a few seconds, not by the script's two minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << script;
    }
    // The same path on its own is a selection: the rows above fail for their own reasons.
    tool("printf '  %s  \\n' '" + path + "'");
    // Surrounding spaces are trimmed, and the result is the enclosing bundle rather than its
    // Developer directory.
    EXPECT_EQ(selectedDeveloperDirectory(), selected);
}

TEST_F(XcodeBuildDetectorTest, BundlesQualifyByIdentifierAndVersion) {
    // A bundle with the wrong identifier, with no version, with the identifier stored as data,
    // with a truncated plist, or with a directory named Info.plist is each skipped without an
    // error.
    const auto other = bundle("Other.app", entries({{"CFBundleIdentifier", "com.example.Other"},
                                                    {"CFBundleShortVersionString", "27.0"}}));
    const auto unversioned = bundle("NoVersion.app", entries({{"CFBundleIdentifier", "com.apple.dt.Xcode"}}));
    const auto dataIdentifier = bundle("Data.app", "<key>CFBundleIdentifier</key><data>Y29tLmFwcGxlLmR0LlhDb2Rl</data>"
                                                   "<key>CFBundleShortVersionString</key><string>27.0</string>");
    const auto damaged = home.root() / "Applications" / "Damaged.app";
    testing::writeRaw(damaged / "Contents" / "Info.plist", "<plist><dict><key>x</");
    const auto folder = home.root() / "Applications" / "Folder.app";
    fs::create_directories(folder / "Contents" / "Info.plist");
    const auto good = xcode("Xcode.app", "26.3", "26C1");
    // With no tool, only the candidate list decides.
    tool("");
    EXPECT_EQ(detectSelectedInstallation({other, unversioned, dataIdentifier, damaged, folder}), std::nullopt);
    // A qualifying bundle at the end of the list is still found past the bad ones.
    EXPECT_EQ(detectSelectedInstallation({other, unversioned, dataIdentifier, damaged, folder, good})->path, good);
}

TEST_F(XcodeBuildDetectorTest, BuildSourcesInOrder) {
    const std::string xcodeInfo = entries({{"CFBundleIdentifier", "com.apple.dt.Xcode"},
                                           {"CFBundleShortVersionString", "27.0"}});
    struct Row {
        std::string info;
        std::optional<std::string> version;
        std::optional<std::string> build;
    };
    // A ProductBuildVersion string wins, returned verbatim even when empty or padded. Without it,
    // DTXcodeBuild is used, then CFBundleVersion, and non-string values are skipped. With none of
    // these the build is nullopt, but the installation is still found.
    const Row rows[] = {
        {xcodeInfo + entries({{"DTXcodeBuild", "27Z"}, {"CFBundleVersion", "999"}}),
         entries({{"ProductBuildVersion", "27A5194q"}}), "27A5194q"},
        {xcodeInfo + entries({{"DTXcodeBuild", "27Z"}}), entries({{"ProductBuildVersion", ""}}), ""},
        {xcodeInfo + entries({{"DTXcodeBuild", "27Z"}}), entries({{"ProductBuildVersion", " 27A "}}), " 27A "},
        {xcodeInfo + entries({{"DTXcodeBuild", "27Z"}, {"CFBundleVersion", "999"}}), std::nullopt, "27Z"},
        {xcodeInfo + entries({{"CFBundleVersion", "999"}}), std::nullopt, "999"},
        {xcodeInfo + entries({{"DTXcodeBuild", "27Z"}}),
         "<key>ProductBuildVersion</key><date>2026-01-01T00:00:00Z</date>", "27Z"},
        {xcodeInfo + "<key>DTXcodeBuild</key><integer>27</integer>" + entries({{"CFBundleVersion", "999"}}),
         "<key>ProductBuildVersion</key><data>MjdB</data>", "999"},
        {xcodeInfo, std::nullopt, std::nullopt},
    };
    tool("");
    int index = 0;
    for (const auto& row : rows) {
        // Each row gets its own bundle name so earlier rows' files cannot interfere.
        const auto path = bundle("Xcode" + std::to_string(index++) + ".app", row.info, row.version);
        const auto installation = detectSelectedInstallation({path});
        ASSERT_TRUE(installation) << row.info;
        EXPECT_EQ(installation->build, row.build) << row.info;
        // detectBuildNumber on the bundle path must give the same build as the detected
        // installation.
        EXPECT_EQ(detectBuildNumber(path), row.build);
    }
    // The build from Info.plist counts only for an Xcode.
    const auto other = bundle("Other.app", entries({{"CFBundleIdentifier", "com.example"}, {"DTXcodeBuild", "1"}}));
    EXPECT_EQ(infoPlistBuildNumber(other), std::nullopt);
}

}  // namespace
}  // namespace corvane::XcodeBuildDetector
