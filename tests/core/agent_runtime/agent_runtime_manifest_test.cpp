/*
 * Checks the pinned release table, the manifest's JSON encoding and decoding, and the error and
 * status value types, with no files or network involved. sampleManifest supplies one fixed
 * manifest that the round-trip and status-equality checks share. Errors are checked by their exact
 * sentences, which the install tests also rely on.
 */
#include "core/agent_runtime/agent_runtime_manifest.hpp"
#include "core/agent_runtime/agent_runtime_release.hpp"
#include "core/agent_runtime/agent_runtime_status.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Positional fields: schema, engine, engine version, architecture, archive digest, executable
// digest, install time.
AgentRuntimeManifest sampleManifest() {
    return {2, "opencode", "1.18.4", "x86_64", std::string(64, 'a'), std::string(64, 'b'),
            *dates::parseIso8601("2026-03-01T09:30:00Z")};
}

TEST(AgentRuntimeReleaseTest, ArchivesNeedBothTheBaseAndTheirDigest) {
    // Arguments are the registry base, then the x86_64 digest, then the arm64 digest.
    const auto both = AgentRuntimeRelease::pinnedFor("https://registry.example/", "x1", "a1");
    EXPECT_EQ(both.engineVersion, "1.18.4");
    ASSERT_EQ(both.archives.size(), 2u);
    // A base with or without a trailing slash is joined to the package path with exactly one
    // slash.
    EXPECT_EQ(both.archives.at("x86_64"),
              (AgentRuntimeRelease::Archive{
                  "https://registry.example/opencode-linux-x64/-/opencode-linux-x64-1.18.4.tgz", "x1"}));
    EXPECT_EQ(both.archives.at("arm64").url,
              "https://registry.example/opencode-linux-arm64/-/opencode-linux-arm64-1.18.4.tgz");
    EXPECT_EQ(AgentRuntimeRelease::pinnedFor("http://r.example/npm", "x1", "").archives.at("x86_64").url,
              "http://r.example/npm/opencode-linux-x64/-/opencode-linux-x64-1.18.4.tgz");
    // An empty arm64 digest drops the arm64 entry while x86_64 stays.
    EXPECT_EQ(AgentRuntimeRelease::pinnedFor("http://r.example", "x1", "").archives.count("arm64"), 0u);
    // An empty base gives no archives at all, even when both digests are given.
    EXPECT_TRUE(AgentRuntimeRelease::pinnedFor("", "x1", "a1").archives.empty());
    // The built-in pin has the same version and no entry for an unknown architecture.
    EXPECT_EQ(AgentRuntimeRelease::pinned().engineVersion, "1.18.4");
    EXPECT_EQ(AgentRuntimeRelease::pinned().archives.count("ppc64"), 0u);
}

TEST(AgentRuntimeManifestTest, WritesPrettySortedWholeSecondsAndReadsItBack) {
    const auto manifest = sampleManifest();
    const std::string text = manifest.encoded();
    const char* keys[] = {"architecture", "archiveSHA256", "engine", "engineVersion",
                          "executableSHA256", "installedAt", "schema"};
    // Each key must appear after the one before it, which proves alphabetical order; the first key
    // sits after the opening brace, so starting at 0 works.
    std::size_t last = 0;
    for (const char* key : keys) {
        const auto at = text.find("\"" + std::string(key) + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"2026-03-01T09:30:00Z\""), std::string::npos);
    // Decoding the pretty text gives back an equal manifest.
    EXPECT_EQ(AgentRuntimeManifest::decode(text), manifest);
    // The compact form keeps the same sorted order with no whitespace at all.
    EXPECT_EQ(manifest.compactJSON(),
              R"({"architecture":"x86_64","archiveSHA256":")" + std::string(64, 'a') +
                  R"(","engine":"opencode","engineVersion":"1.18.4","executableSHA256":")" + std::string(64, 'b') +
                  R"(","installedAt":"2026-03-01T09:30:00Z","schema":2})");
}

TEST(AgentRuntimeManifestTest, DecodingIsStrictAboutKeysAndTypesButIgnoresExtras) {
    // The five string fields; each case adds or changes schema and installedAt around them.
    const std::string good = R"("engine":"opencode","engineVersion":"1.18.4","architecture":"x86_64",)"
                             R"("archiveSHA256":"a","executableSHA256":"b")";
    struct Case {
        const char* name;
        std::string json;
        bool decodes;
    };
    // Unknown keys are ignored and 2.0 counts as the integer 2, while a fractional schema, a
    // schema given as text, a date with fractional seconds, any missing key, a wrongly typed
    // field, a non-object, and truncated or empty text all fail.
    const Case cases[] = {
        {"complete", "{" + good + R"(,"schema":2,"installedAt":"2026-03-01T09:30:00Z"})", true},
        {"extra key", "{" + good + R"(,"schema":2,"installedAt":"2026-03-01T09:30:00Z","x":[1]})", true},
        {"schema written as 2.0", "{" + good + R"(,"schema":2.0,"installedAt":"2026-03-01T09:30:00Z"})", true},
        {"fractional date", "{" + good + R"(,"schema":2,"installedAt":"2026-03-01T09:30:00.5Z"})", false},
        {"string schema", "{" + good + R"(,"schema":"2","installedAt":"2026-03-01T09:30:00Z"})", false},
        {"fractional schema", "{" + good + R"(,"schema":2.5,"installedAt":"2026-03-01T09:30:00Z"})", false},
        {"no schema", "{" + good + R"(,"installedAt":"2026-03-01T09:30:00Z"})", false},
        {"no date", "{" + good + R"(,"schema":2})", false},
        {"date not a date", "{" + good + R"(,"schema":2,"installedAt":"yesterday"})", false},
        {"number as text", R"({"engine":1,"engineVersion":"1.18.4","architecture":"x86_64","archiveSHA256":"a",)"
                           R"("executableSHA256":"b","schema":2,"installedAt":"2026-03-01T09:30:00Z"})", false},
        {"array", "[]", false},
        {"truncated", "{" + good, false},
        {"empty", "", false},
    };
    // Only whether decoding gives a value is compared, not the decoded fields.
    for (const auto& testCase : cases)
        EXPECT_EQ(AgentRuntimeManifest::decode(testCase.json).has_value(), testCase.decodes) << testCase.name;
}

TEST(AgentRuntimeStatusTest, ErrorsCarryTheirSentencesAndStatusesCompareWithTheirManifest) {
    // Expected digest first, then the actual one.
    EXPECT_STREQ(AgentRuntimeManagerError::checksumMismatch("E", "A").what(),
                 "OpenCode archive integrity mismatch (expected E, got A).");
    EXPECT_STREQ(AgentRuntimeManagerError::unsupportedArchitecture("riscv64").what(),
                 "No managed OpenCode runtime is available for architecture riscv64.");
    // atomicInstallFailed puts the activation prefix before the inner error's whole sentence,
    // giving the chained message the install test expects.
    EXPECT_STREQ(AgentRuntimeManagerError::atomicInstallFailed(
                     AgentRuntimeManagerError::installedRuntimeInvalid("Activated verification failed.").what())
                     .what(),
                 "Could not activate OpenCode: The managed OpenCode runtime is incomplete: Activated verification "
                 "failed.");
    // The detail is used as given, untrimmed, so both spaces stay.
    EXPECT_STREQ(AgentRuntimeManagerError::downloadFailed(" x ").what(), "Could not download OpenCode:  x ");
    EXPECT_STREQ(AgentRuntimeManagerError::extractionFailed("tail").what(), "Could not extract OpenCode: tail");

    // Equality includes the manifest, so the same kind and reason with and without one differ.
    EXPECT_NE(AgentRuntimeStatus::stale("r", sampleManifest()), AgentRuntimeStatus::stale("r"));
    EXPECT_EQ(AgentRuntimeStatus::corrupt("r", sampleManifest()), AgentRuntimeStatus::corrupt("r", sampleManifest()));
    EXPECT_TRUE(AgentRuntimeStatus::ready(sampleManifest()).isReady());
    // Only ready statuses report isReady.
    for (const auto& status : {AgentRuntimeStatus::stale("r"), AgentRuntimeStatus::corrupt("r"),
                               AgentRuntimeStatus::notInstalled()})
        EXPECT_FALSE(status.isReady());
}

}  // namespace
}  // namespace corvane
