/*
 * Tests update-manifest handling. decode checks the document's shape and throws
 * ManifestDecodingError for anything else. release looks up an entry by exact version text and
 * throws CLIUpdateSupportError when the entry or its integrity data is missing. parseVersion and
 * compareVersionComponents turn version text into numeric components and order those components.
 */
#include "cli/support/cli_update_manifest.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using Components = std::vector<std::int64_t>;

// Unknown keys, such as "extra", and additional entry fields, such as "size", do not stop
// decoding.
TEST(CLIUpdateManifest, DecodesReleasesAndReadsNullOrMissingIntegrityAsEmpty) {
    const auto manifest = CLIUpdateManifest::decode(R"({"latest":"1.21.0","extra":{"x":[1]},"versions":[
        {"version":"1.21.0","sha256_cli":"ab","ed_signature_cli":"cd","size":12},
        {"version":"1.20.0","sha256_cli":null},
        {"version":"1.19.0","ed_signature_cli":"cd"}]})");
    EXPECT_EQ(manifest.latest, "1.21.0");
    ASSERT_EQ(manifest.versions.size(), 3u);
    EXPECT_EQ(manifest.versions[0], (CLIUpdateRelease{"1.21.0", "ab", "cd"}));
    // A null or absent sha256_cli or ed_signature_cli is read as an empty string, not refused.
    EXPECT_EQ(manifest.versions[1], (CLIUpdateRelease{"1.20.0", "", ""}));
    EXPECT_EQ(manifest.versions[2], (CLIUpdateRelease{"1.19.0", "", "cd"}));
    // An empty versions list is a valid manifest.
    EXPECT_TRUE(CLIUpdateManifest::decode(R"({"latest":"1","versions":[]})").versions.empty());
}

TEST(CLIUpdateManifest, RefusesDocumentsOfAnotherShape) {
    // Every document here must throw. Among them are an empty text, a top-level array, a missing
    // or non-string "latest", a non-array "versions", entries that are not objects or have no
    // string version, integrity fields of the wrong type, and trailing text after the object.
    const char* documents[] = {
        "",
        "not json",
        "[]",
        R"({"versions":[]})",
        R"({"latest":"1.2.0"})",
        R"({"latest":1.2,"versions":[]})",
        R"({"latest":null,"versions":[]})",
        R"({"latest":"1.2.0","versions":{}})",
        R"({"latest":"1.2.0","versions":["1.2.0"]})",
        R"({"latest":"1.2.0","versions":[{"sha256_cli":"ab"}]})",
        R"({"latest":"1.2.0","versions":[{"version":120}]})",
        R"({"latest":"1.2.0","versions":[{"version":"1.2.0","sha256_cli":7}]})",
        R"({"latest":"1.2.0","versions":[{"version":"1.2.0","ed_signature_cli":["x"]}]})",
        R"({"latest":"1.2.0","versions":[]} trailing)",
    };
    for (const char* document : documents) {
        EXPECT_THROW(CLIUpdateManifest::decode(document), ManifestDecodingError) << document;
    }
}

TEST(CLIUpdateManifest, LooksUpTheFirstEntryByExactText) {
    const auto manifest = CLIUpdateManifest::decode(R"({"latest":"1.21.0","versions":[
        {"version":"1.21.0","sha256_cli":"a1","ed_signature_cli":"s1"},
        {"version":"1.22.0","sha256_cli":"","ed_signature_cli":"s2"},
        {"version":"1.22.0","sha256_cli":"a3","ed_signature_cli":"s3"},
        {"version":"1.23.0","sha256_cli":"a4"}]})");
    // A complete entry is returned with its own integrity data.
    EXPECT_EQ(manifest.release("1.21.0").sha256CLI, "a1");

    struct Case {
        const char* asked;
        CLIUpdateSupportError expected;
    };
    // Lookup neither trims nor pads: "1.21" and " 1.21.0" both miss. The first "1.22.0" has an
    // empty digest, so it fails the lookup even though a later duplicate is complete.
    const Case cases[] = {
        {"1.21", CLIUpdateSupportError::versionMissing("1.21")},
        {" 1.21.0", CLIUpdateSupportError::versionMissing(" 1.21.0")},
        // The first duplicate decides, even without integrity data.
        {"1.22.0", CLIUpdateSupportError::integrityMetadataMissing("1.22.0")},
        {"1.23.0", CLIUpdateSupportError::integrityMetadataMissing("1.23.0")},
    };
    // Each lookup must throw. ADD_FAILURE catches a lookup that returns.
    for (const auto& c : cases) {
        try {
            manifest.release(c.asked);
            ADD_FAILURE() << c.asked;
        } catch (const CLIUpdateSupportError& error) {
            EXPECT_EQ(error, c.expected) << c.asked;
        }
    }
    // The message texts name the asked version as given.
    EXPECT_STREQ(CLIUpdateSupportError::versionMissing("1.21").what(),
                 "Version 1.21 has no release entry in the update manifest.");
    EXPECT_STREQ(CLIUpdateSupportError::integrityMetadataMissing("1.2").what(),
                 "Version 1.2 is missing sha256_cli or ed_signature_cli metadata.");
    // In an empty manifest every lookup is versionMissing.
    try {
        CLIUpdateManifest::decode(R"({"latest":"1","versions":[]})").release("1");
        ADD_FAILURE();
    } catch (const CLIUpdateSupportError& error) {
        EXPECT_EQ(error.kind, CLIUpdateSupportError::Kind::versionMissing);
    }
}

TEST(CLIUpdateVersion, ParsesDottedIntegers) {
    struct Case {
        const char* text;
        std::optional<Components> expected;
    };
    // Leading and trailing whitespace, one leading '+', and leading '-' signs are ignored. Text
    // from the first '-' after the digits is dropped, and empty components vanish, so "1..2."
    // gives {1, 2}. A "v" prefix, a '+' build suffix, non-digits, inner spaces and values above
    // INT64_MAX are refused.
    const Case cases[] = {
        {"1.20.0", Components{1, 20, 0}},
        {"  1.2.0\n", Components{1, 2, 0}},
        {"+1.2", Components{1, 2}},
        {"1.2.0-beta", Components{1, 2, 0}},
        {"1.21.0-rc-1", Components{1, 21, 0}},
        {"-1.2", Components{1, 2}},
        {"--1.2-x", Components{1, 2}},
        {"1..2.", Components{1, 2}},
        {"1.21.1-/../x?y", Components{1, 21, 1}},
        {"9223372036854775807", Components{INT64_MAX}},
        {"v1.2.0", std::nullopt},
        {"1.2.0+build.5", std::nullopt},
        {"1.two", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"---", std::nullopt},
        {"...", std::nullopt},
        {"1.+", std::nullopt},
        {"1.++2", std::nullopt},
        {"1. 2", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.expected) << c.text;
}

TEST(CLIUpdateVersion, ComparesWithMissingComponentsAsZero) {
    struct Case {
        Components a, b;
        VersionOrder expected;
    };
    // Missing components count as zero, so {1, 20} equals {1, 20, 0}. The first unequal component
    // decides: {2} is descending against {1, 99, 99}, meaning a is the newer one.
    const Case cases[] = {
        {{2}, {1, 99, 99}, VersionOrder::descending},
        {{1, 20, 0, 0, 1}, {1, 20}, VersionOrder::descending},
        {{1, 20}, {1, 20, 0}, VersionOrder::same},
        {{1, 9, 0}, {1, 10, 0}, VersionOrder::ascending},
        {{1, 20, 0}, {1, 20, 0}, VersionOrder::same},
        {{0, 0, 1}, {0}, VersionOrder::descending},
    };
    // {0, 0, 1} against {0} compares 0 with 0, then 0 with a missing 0, then 1 with a missing 0,
    // and so it is descending.
    for (const auto& c : cases) EXPECT_EQ(compareVersionComponents(c.a, c.b), c.expected);
}

}  // namespace
}  // namespace corvane::cli
