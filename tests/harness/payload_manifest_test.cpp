// The manifest writer, the relative-path rule and the three record formats.
#include "distribution_fixture.hpp"

#include "harness/core/error.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace wayloft;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using wayloft::testing::failure;
using wayloft::testing::writeFile;

// The payload folder is kept apart from the manager's own home under `root/wayloft`.
class PayloadManifestTest : public ::testing::Test {
protected:
    TempHome home;
    std::filesystem::path payload = home.root() / "payload";
    WayloftDistributionManager manager{WayloftPaths(home.root() / "wayloft")};
};

// Only visible regular files are listed. `.DS_Store` and `.cache/y` are hidden and the FIFO is not
// a regular file, so three remain, in byte order: uppercase `Resources` sorts before `bin`.
TEST_F(PayloadManifestTest, ListsVisibleRegularFilesSortedAndIsStable) {
    writeFile(payload / "bin/wlft", "#!/bin/sh\n", 0755);
    writeFile(payload / "Resources/x.txt", "x\n", 0644);
    writeFile(payload / ".DS_Store", "junk");
    writeFile(payload / "Resources/.cache/y", "hidden");
    writeFile(payload / "docs/payload.json", "{}");
    ASSERT_EQ(::mkfifo((payload / "Resources/pipe").c_str(), 0600), 0);

    const auto first = manager.createManifest(payload, "v0.8.4", false);
    ASSERT_EQ(first.files.size(), 3u);
    // Mode 0644 gives `executable` false, while the 0755 script gets true.
    EXPECT_EQ(first.files[0],
              (WayloftPayloadFile{"Resources/x.txt", "73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac", false}));
    EXPECT_EQ(first.files[1].path, "bin/wlft");
    EXPECT_TRUE(first.files[1].executable);
    EXPECT_EQ(first.files[2].path, "docs/payload.json");
    // The leading `v` of the release is dropped for the version fields, while `sourceRelease`
    // keeps the name exactly as given.
    EXPECT_EQ(first.payloadVersion, "0.8.4");
    EXPECT_EQ(first.wayloftVersion, "0.8.4");
    EXPECT_EQ(first.behaviorPackVersion, "9");
    EXPECT_EQ(first.engineVersion, "1.18.4");
    EXPECT_EQ(first.sourceRelease, "v0.8.4");
    EXPECT_EQ(first.minimumCorvaneCapabilities.size(), 7u);
    // A false bridge argument leaves the field unset rather than false, and the key is absent from
    // the written file.
    EXPECT_FALSE(first.legacyUpdateBridge.has_value());

    const std::string written = readAll(payload / "payload.json");
    EXPECT_EQ(decodePayloadManifest(written), first);
    EXPECT_EQ(written.find("legacy_update_bridge"), std::string::npos);
    // The first run's payload.json is not listed by the second.
    EXPECT_EQ(manager.createManifest(payload, "v0.8.4", false), first);
    // The bytes are identical, so the written manifest is deterministic.
    EXPECT_EQ(readAll(payload / "payload.json"), written);
}

TEST_F(PayloadManifestTest, BridgeFlagStampsTheBridgeVersionAndMap) {
    writeFile(payload / "bin/wlft", "#!/bin/sh\n", 0755);
    // The bridge flag overrides the versions with 0.8.2 whatever release name is passed, and swaps
    // in the four-entry bridge capability map.
    const auto manifest = manager.createManifest(payload, "bridge", true);
    EXPECT_EQ(manifest.payloadVersion, "0.8.2");
    EXPECT_EQ(manifest.wayloftVersion, "0.8.2");
    EXPECT_EQ(manifest.legacyUpdateBridge, true);
    EXPECT_EQ(manifest.minimumCorvaneCapabilities, legacyUpdateBridgeMinimumCapabilities());
    EXPECT_EQ(manifest.minimumCorvaneCapabilities.size(), 4u);
    EXPECT_TRUE(manifest.isLegacyUpdateBridge());
}

TEST_F(PayloadManifestTest, LinksFailWithoutWritingAndMissingRootsFail) {
    writeFile(payload / "bin/wlft", "#!/bin/sh\n", 0755);
    writeFile(payload / "payload.json", "earlier");
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"bin/alias", "wlft"}, {"Resources", "/tmp"}}) {
        const auto at = payload / link;
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
        // A link to a file and a link to a folder each abort with the link's relative path. The
        // earlier `payload.json` is left untouched, so the check runs before writing.
        EXPECT_EQ(failure([&] { manager.createManifest(payload, "t", false); }), "Payload contains symlink: " + link);
        EXPECT_EQ(readAll(payload / "payload.json"), "earlier");
        // Each link is removed so the next case meets exactly one link.
        std::filesystem::remove(at);
    }
    EXPECT_EQ(failure([&] { manager.createManifest(home.root() / "nowhere", "t", false); }),
              "Could not resolve payload root: " + (home.root() / "nowhere").string());
    // The root itself may be reached through a link.
    std::filesystem::create_directory_symlink(payload, home.root() / "via");
    // Only `bin/wlft` is counted; the existing `payload.json` is never listed.
    EXPECT_EQ(manager.createManifest(home.root() / "via", "t", false).files.size(), 1u);
}

// `validateRelativePaths` checks for an empty list, then for duplicates across the whole list,
// then each path for being absolute, a trailing slash, or empty, `.` or `..` components, and for
// being the top-level `payload.json`. `docs/payload.json` and `..a/b.` pass, so only exact
// `.`/`..` parts and the top-level name are refused.
TEST(RelativePathsTest, RuleInOrder) {
    using Files = std::vector<WayloftPayloadFile>;
    const auto files = [](std::initializer_list<const char*> paths) {
        Files result;
        for (const char* path : paths) result.push_back({path, "", false});
        return result;
    };
    const std::pair<Files, std::string> cases[] = {
        {files({}), "Wayloft payload contains no files"},
        {files({"bin/wlft", "a", "bin/wlft"}), "Wayloft payload contains duplicate file paths"},
        // Duplicates are found before an unsafe path earlier in the list.
        {files({"/x", "a", "a"}), "Wayloft payload contains duplicate file paths"},
        {files({"/bin/wlft"}), "Unsafe payload path: /bin/wlft"},
        {files({"./bin/wlft"}), "Unsafe payload path: ./bin/wlft"},
        {files({"bin//wlft"}), "Unsafe payload path: bin//wlft"},
        {files({"bin/"}), "Unsafe payload path: bin/"},
        {files({"a/../b"}), "Unsafe payload path: a/../b"},
        {files({""}), "Unsafe payload path: "},
        {files({"ok", "payload.json"}), "Unsafe payload path: payload.json"},
        {files({"docs/payload.json", "bin/wlft", "..a/b."}), "(no failure)"},
    };
    for (const auto& [list, expected] : cases)
        EXPECT_EQ(failure([&] { WayloftDistributionManager::validateRelativePaths(list); }), expected) << expected;
}

TEST(DistributionRecordsTest, OptionalsAreLeftOutAndDifferFromFalse) {
    // The last field is the bridge flag, left unset here.
    WayloftPayloadManifest manifest{1, "0.8.2", "0.8.2", "9", "t", legacyUpdateBridgeMinimumCapabilities(), "1.18.4",
                                    {{"bin/wlft", "AB", true}}, std::nullopt};
    auto withFalse = manifest;
    withFalse.legacyUpdateBridge = false;
    EXPECT_NE(manifest, withFalse);
    // False and unset encode differently, and each round trips through the stored form to itself.
    EXPECT_EQ(decodePayloadManifest(encodeStored(toJSON(withFalse))), withFalse);
    EXPECT_EQ(decodePayloadManifest(encodeStored(toJSON(manifest))), manifest);

    // The bridge test needs every condition.
    EXPECT_FALSE(manifest.isLegacyUpdateBridge());
    EXPECT_FALSE(withFalse.isLegacyUpdateBridge());
    auto bridge = manifest;
    bridge.legacyUpdateBridge = true;
    EXPECT_TRUE(bridge.isLegacyUpdateBridge());
    auto extraKey = bridge;
    // One extra key makes the map differ from the bridge map, which is enough to fail the test.
    extraKey.minimumCorvaneCapabilities["route_metadata"] = 2;
    EXPECT_FALSE(extraKey.isLegacyUpdateBridge());
    auto otherVersion = bridge;
    // With the flag true and the map exact, a version other than 0.8.2 still fails.
    otherVersion.payloadVersion = otherVersion.wayloftVersion = "0.8.3";
    EXPECT_FALSE(otherVersion.isLegacyUpdateBridge());

    WayloftDistributionStatus status;
    // A default status prints none of its optional keys and still decodes back equal.
    const std::string printed = writeJSON(toJSON(status), kPrintedJSON);
    for (const char* key : {"current_version", "previous_version", "behavior_pack_version", "executable", "issue"})
        EXPECT_EQ(printed.find(key), std::string::npos) << key;
    EXPECT_EQ(decodeDistributionStatus(printed), status);
}

TEST(DistributionRecordsTest, StateDecodingTable) {
    // Decoding requires an integer `schema_version` plus `current_version` and `managed_by`. Any
    // `managed_by` string and unknown keys are accepted. An optional may be absent but not null,
    // and non-objects and non-JSON are refused.
    const std::pair<const char*, bool> cases[] = {
        {R"({"schema_version":1,"current_version":"0.8.4","managed_by":"wayloft"})", true},
        {R"({"schema_version":1,"current_version":"0.8.4","managed_by":"x","previous_version":"0.8.3","adopted_shim_target":"/t","extra":1})", true},
        {R"({"schema_version":1,"current_version":"0.8.4"})", false},
        {R"({"schema_version":1,"managed_by":"wayloft"})", false},
        {R"({"schema_version":"1","current_version":"0.8.4","managed_by":"wayloft"})", false},
        {R"({"schema_version":1.5,"current_version":"0.8.4","managed_by":"wayloft"})", false},
        {R"({"schema_version":1,"current_version":"0.8.4","managed_by":"wayloft","previous_version":null})", false},
        {R"([1])", false},
        {"garbage", false},
    };
    for (const auto& [text, decodes] : cases) {
        bool decoded = true;
        try {
            decodeDistributionState(text);
        } catch (const WayloftDecodingError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, decodes) << text;
    }
    WayloftDistributionState state{1, "0.9.0", "0.8.4", std::nullopt, "wayloft"};
    const std::string stored = encodeStored(toJSON(state));
    EXPECT_EQ(decodeDistributionState(stored), state);
    // Keys are stored in sorted order, as both pairs show: "current" before "managed", "previous"
    // before "schema".
    EXPECT_LT(stored.find("current_version"), stored.find("managed_by"));
    EXPECT_LT(stored.find("previous_version"), stored.find("schema_version"));
}

TEST(DistributionRecordsTest, ManifestDecodingRefusesWrongShapes) {
    // Refused in turn are: non-JSON, missing fields, a string capability version, a file entry
    // without `executable`, `files` as an object, and a numeric `payload_version`.
    const char* cases[] = {
        "not json",
        R"({"schema_version":1})",
        R"({"schema_version":1,"payload_version":"1.0.0","wayloft_version":"1.0.0","behavior_pack_version":"9","source_release":"t","minimum_corvane_capabilities":{"a":"1"},"engine_version":"1","files":[]})",
        R"({"schema_version":1,"payload_version":"1.0.0","wayloft_version":"1.0.0","behavior_pack_version":"9","source_release":"t","minimum_corvane_capabilities":{},"engine_version":"1","files":[{"path":"a","sha256":"b"}]})",
        R"({"schema_version":1,"payload_version":"1.0.0","wayloft_version":"1.0.0","behavior_pack_version":"9","source_release":"t","minimum_corvane_capabilities":{},"engine_version":"1","files":{}})",
        R"({"schema_version":1,"payload_version":1,"wayloft_version":"1.0.0","behavior_pack_version":"9","source_release":"t","minimum_corvane_capabilities":{},"engine_version":"1","files":[]})",
    };
    for (const char* text : cases) EXPECT_THROW(decodePayloadManifest(text), WayloftDecodingError) << text;
}

TEST(DistributionRecordsTest, StatusNamesRoundTripAndUnknownNamesAreRefused) {
    using Status = WayloftDistributionStatus;
    const std::pair<Status::Ownership, const char*> ownerships[] = {
        {Status::Ownership::missing, "missing"}, {Status::Ownership::managed, "managed"},
        {Status::Ownership::external, "external"}};
    const std::pair<Status::Integrity, const char*> integrities[] = {
        {Status::Integrity::missing, "missing"}, {Status::Integrity::verified, "verified"},
        {Status::Integrity::unverifiable, "unverifiable"}};
    Status status;
    // Every ownership and integrity pair must print its lowercase name and decode back to the same
    // status.
    for (const auto& [ownership, ownershipName] : ownerships)
        for (const auto& [integrity, integrityName] : integrities) {
            status.ownership = ownership;
            status.integrity = integrity;
            const auto record = toJSON(status);
            EXPECT_EQ(record.at("ownership"), ownershipName);
            EXPECT_EQ(record.at("integrity"), integrityName);
            EXPECT_EQ(decodeDistributionStatus(writeJSON(record, kPrintedJSON)), status);
        }

    for (const char* key : {"ownership", "integrity"}) {
        auto record = toJSON(Status{}).as_object();
        // Names are case-sensitive, so "Missing" is refused, and the message quotes the offending
        // key.
        record[key] = "Missing";
        EXPECT_EQ(failure([&] { decodeDistributionStatus(writeJSON(record, kPrintedJSON)); }),
                  std::string("distribution status: \"") + key + "\" is not a known value");
    }
    // A known key of the wrong JSON type gets its own message, distinct from the unknown-value
    // one.
    EXPECT_EQ(failure([&] { decodeDistributionStatus(R"({"installed":false,"ownership":1})"); }),
              R"(distribution status: "ownership" is not a string)");
}

}  // namespace
