/*
 * Tests how `RouteStatusReporter` builds a route report and renders it as one JSON line or as text
 * lines. `metadataFor` reads a provider's catalog snapshot from a temporary home and decides
 * provenance, staleness, limits and pricing. `sharedReport` combines a recorded selection with
 * three observed flags (reachable, owned, serving) and that metadata. `run` must reject an unknown
 * client name before it writes output or creates any config.
 */
#include "cli/commands/route/route_status_reporter.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/support/command_failure.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/models/model_catalog_store.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// A fixed report time keeps the fetched-at output and the staleness checks deterministic.
const dates::TimePoint reportTime{std::chrono::seconds(1'800'000'000)};

// Context 200000, input 1.5, output 6.0 and cache write 0.25 reappear in the expected `limits` and
// `pricing` JSON. The output limit is 32000. `inputs` stays optional so the image-support cases
// can pass no list at all.
UpstreamModel catalogModel(std::string id, std::optional<std::vector<std::string>> inputs = std::nullopt) {
    UpstreamModel model(std::move(id), 200000, 1.5, 6.0, std::nullopt, std::nullopt, 0.25, {});
    model.inputModalities = std::move(inputs);
    model.outputModalities = std::vector<std::string>{"text"};
    model.maximumOutputTokens = 32000;
    return model;
}

class RouteStatusReporterTest : public ::testing::Test {
protected:
    // Stores the snapshot under the provider's preferred API base URL. That URL is what the report
    // later shows as `configured_upstream_url`. The dereference of `fromRawValue` assumes
    // `provider` is a known raw value.
    void saveSnapshot(const std::string& provider, std::vector<UpstreamModel> models, dates::TimePoint fetchedAt) {
        const auto endpoint = UpstreamProvider::fromRawValue(provider)->preferredAPIBaseURL();
        ModelCatalogStore::save(models, provider, endpoint, fetchedAt, catalogs());
    }
    fs::path catalogs() const { return home.root() / "catalogs"; }

    // Every test gets its own home, so snapshots and config never leak between tests.
    testing::TempHome home;
};

// With nothing selected, all twenty keys are still present in alphabetical order, and unknown
// values are null. The defaults are client wayloft, port 4000, owner none, transport shared_proxy
// and state stopped.
TEST_F(RouteStatusReporterTest, NothingRecordedGivesAllTwentyMembers) {
    const auto report = RouteStatusReporter::sharedReport(std::nullopt, false, false, false, {});
    EXPECT_EQ(RouteStatusReporter::jsonLine(report),
              R"({"active_requests":[],"applied":false,"applied_model":null,"client":"wayloft",)"
              R"("configured_upstream_url":null,"limits":{"context":null,"output":null},"metadata_fetched_at":null,)"
              R"("metadata_provenance":"unavailable","metadata_stale":false,)"
              R"("modalities":{"image_support":"unknown","input":null,"output":null},"model":null,"owner":"none",)"
              R"("port":4000,"pricing":{"cache_miss_per_million":null,"cache_read_per_million":null,)"
              R"("cache_write_per_million":null,"currency":null,"input_per_million":null,"output_per_million":null},)"
              R"("provider":null,"reachable":false,"selected":false,"selected_model":null,"transport":"shared_proxy",)"
              R"("verification_state":"stopped"})"
              "\n");
    EXPECT_EQ(RouteStatusReporter::textLines(report),
              "Route:   none selected (port 4000)\nApplied: no\nProxy:   not reachable, owner none\nState:   stopped\n");
}

// Only reachable, owned and serving together give models_ready. Reachable without serving is
// mismatched, even when the CLI owns it. Unreachable is stopped. `applied` and `applied_model`
// follow the serving flag alone.
TEST_F(RouteStatusReporterTest, SharedStatesFollowWhatWasObserved) {
    const RouteSelection route{"ollama", "m1", 4100, reportTime};
    struct Case {
        bool reachable, owner, serves;
        const char* state;
    };
    for (const auto& c : {Case{true, true, true, "models_ready"}, Case{true, false, false, "mismatched"},
                          Case{true, true, false, "mismatched"}, Case{false, false, false, "stopped"}}) {
        const auto report = RouteStatusReporter::sharedReport(route, c.reachable, c.owner, c.serves, {});
        const auto object = json::parse(RouteStatusReporter::jsonLine(report)).as_object();
        EXPECT_EQ(object.at("verification_state"), c.state);
        EXPECT_EQ(object.at("applied"), c.serves);
        // Ownership shows as "cli" when true and "none" otherwise.
        EXPECT_EQ(object.at("owner"), c.owner ? "cli" : "none");
        EXPECT_EQ(object.at("port"), 4100);
        EXPECT_EQ(object.at("selected_model"), "m1");
        if (c.serves) {
            EXPECT_EQ(object.at("applied_model"), "m1");
            EXPECT_EQ(RouteStatusReporter::textLines(report),
                      "Route:   ollama / m1 (port 4100)\nApplied: yes\nProxy:   reachable, owner cli\n"
                      "State:   models_ready\n");
        } else {
            EXPECT_TRUE(object.at("applied_model").is_null());
        }
    }
}

TEST_F(RouteStatusReporterTest, ASnapshotCountsOnlyWhenItListsTheModel) {
    saveSnapshot("openrouter", {catalogModel("vendor/model", std::vector<std::string>{"text", "image"})},
                 reportTime - std::chrono::seconds(3600));

    // ":exacto" finds the base id; exactly an hour old is not stale yet.
    auto metadata = RouteStatusReporter::metadataFor("openrouter", "vendor/model:exacto", reportTime, catalogs());
    EXPECT_EQ(metadata.provenance, "provider_catalog");
    EXPECT_EQ(metadata.fetchedAt, reportTime - std::chrono::seconds(3600));
    EXPECT_FALSE(metadata.stale);
    EXPECT_TRUE(RouteStatusReporter::metadataFor("openrouter", "vendor/model", reportTime + std::chrono::seconds(1),
                                                 catalogs())
                    .stale);

    // A snapshot that does not list the model counts as no metadata: no timestamp and never stale.
    metadata = RouteStatusReporter::metadataFor("openrouter", "other/model", reportTime, catalogs());
    EXPECT_EQ(metadata.provenance, "unavailable");
    EXPECT_FALSE(metadata.fetchedAt);
    EXPECT_FALSE(metadata.stale);

    // The JSON writer escapes slashes as `\/`. Pricing carries the catalog's numbers with currency
    // USD. Cache miss and cache read stay null because the catalog model does not set them.
    const auto report = RouteStatusReporter::sharedReport(
        RouteSelection{"openrouter", "vendor/model:exacto", 4000, reportTime}, false, false, false,
        RouteStatusReporter::metadataFor("openrouter", "vendor/model:exacto", reportTime, catalogs()));
    const auto line = RouteStatusReporter::jsonLine(report);
    EXPECT_NE(line.find(R"("configured_upstream_url":"https:\/\/openrouter.ai\/api\/v1")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("model":"vendor\/model:exacto")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("limits":{"context":200000,"output":32000})"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("metadata_fetched_at":"2027-01-15T07:00:00Z")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("pricing":{"cache_miss_per_million":null,"cache_read_per_million":null,)"
                        R"("cache_write_per_million":0.25,"currency":"USD","input_per_million":1.5,)"
                        R"("output_per_million":6})"),
              std::string::npos)
        << line;
}

// deepseek has built-in model knowledge, so it reports `provider_known_catalog` even without a
// snapshot. Adding a snapshot changes the provenance to catalog with known fallback. A provider
// name the code does not know gives neither provenance nor an upstream URL.
TEST_F(RouteStatusReporterTest, ProvenanceNamesBuiltInKnowledge) {
    EXPECT_EQ(RouteStatusReporter::metadataFor("deepseek", "deepseek-chat", reportTime, catalogs()).provenance,
              "provider_known_catalog");
    saveSnapshot("deepseek", {catalogModel("deepseek-chat")}, reportTime);
    EXPECT_EQ(RouteStatusReporter::metadataFor("deepseek", "deepseek-chat", reportTime, catalogs()).provenance,
              "provider_catalog_with_known_fallback");
    const auto unknown = RouteStatusReporter::metadataFor("nosuch", "deepseek-chat", reportTime, catalogs());
    EXPECT_EQ(unknown.provenance, "unavailable");
    EXPECT_FALSE(unknown.configuredUpstreamURL);
}

// Image support is decided by an exact, case-sensitive "image" entry in the input modalities. A
// missing list is unknown, and "Image" does not count.
TEST_F(RouteStatusReporterTest, ImageSupportNeedsTheExactEntry) {
    struct Case {
        std::optional<std::vector<std::string>> inputs;
        const char* support;
    };
    for (const auto& c : {Case{std::nullopt, "unknown"}, Case{std::vector<std::string>{"text"}, "unsupported"},
                          Case{std::vector<std::string>{"Image"}, "unsupported"},
                          Case{std::vector<std::string>{"text", "image"}, "supported"}}) {
        RouteModelMetadata metadata;
        metadata.model = catalogModel("m", c.inputs);
        const auto report = RouteStatusReporter::sharedReport(RouteSelection{"ollama", "m", 4000, {}}, false, false,
                                                              false, metadata);
        const auto object = json::parse(RouteStatusReporter::jsonLine(report)).as_object();
        EXPECT_EQ(object.at("modalities").as_object().at("image_support"), c.support);
    }
}

// Active requests are written as objects with sorted keys. `startedAt` is in seconds since the
// reference date and keeps its fractional part. A report with no port set writes `"port":null`.
TEST_F(RouteStatusReporterTest, SiblingRequestsAreSortedObjectsWithReferenceDateSeconds) {
    RouteStatusReport report;
    report.client = "fernhold";
    report.transport = "independent";
    report.verificationState = "in_flight";
    report.selected = true;
    report.provider = "openrouter";
    report.model = "a/b";
    report.activeRequests = {
        {"s1", "openrouter", "a/b", dates::fromSecondsSinceReferenceDate(800000000.25)},
        {"s2", "ollama", "m", dates::fromSecondsSinceReferenceDate(800000001.5)},
    };
    const auto line = RouteStatusReporter::jsonLine(report);
    EXPECT_NE(line.find(R"("active_requests":[{"model":"a\/b","provider":"openrouter","sessionID":"s1","startedAt":)"),
              std::string::npos)
        << line;
    const auto requests = json::parse(line).as_object().at("active_requests").as_array();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].as_object().at("startedAt").to_number<double>(), 800000000.25);
    EXPECT_EQ(requests[1].as_object().at("sessionID"), "s2");
    EXPECT_NE(line.find(R"("owner":"none","port":null,)"), std::string::npos) << line;
    // The independent transport produces different text lines: the client's model, the number of
    // requests in flight, and a note that the shared proxy is unchanged.
    EXPECT_EQ(RouteStatusReporter::textLines(report),
              "Fernhold model: openrouter / a/b\nActivity: 2 independent request(s) in flight\n"
              "Transport: temporary independent requests; shared proxy unchanged\n");
}

// Client names are matched exactly, so case, leading spaces and the empty string are all rejected.
// The error quotes the name as it was given.
TEST_F(RouteStatusReporterTest, AnUnknownClientFailsBeforeAnythingIsRead) {
    std::ostringstream out;
    for (const char* client : {"Wayloft", " fernhold", "other", ""}) {
        try {
            RouteStatusReporter::run(true, client, out);
            ADD_FAILURE() << client;
        } catch (const ValidationError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Unknown route client: ") + client);
        }
    }
    // Nothing printed and no config directory created shows the check runs before any state is
    // read.
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(fs::exists(home.configDir()));
}

}  // namespace
}  // namespace corvane::cli
