#include "core/records/request_record.hpp"

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"

#include <boost/json/array.hpp>
#include <cmath>
#include <gtest/gtest.h>

namespace corvane {
namespace {

dates::TimePoint at(const char* text) { return *dates::parseIso8601(text); }

RequestRecord minimalRecord() {
    RequestRecord r;
    r.timestamp = at("2026-03-01T12:00:05Z");
    r.model = "gpt-4o";
    r.promptTokens = 12;
    r.completionTokens = 7;
    r.durationSeconds = 1.25;
    r.path = "/v1/chat/completions";
    r.wasStreaming = false;
    return r;
}

RequestRecord fullRecord() {
    RequestRecord r = minimalRecord();
    r.requestedModel = "gpt-4o-mini";
    r.providerReportedCostUSD = 0.0042;
    r.promptCacheHitTokens = 100;
    r.promptCacheMissTokens = 300;
    r.promptCacheWriteTokens = 0;
    r.wasStreaming = true;
    r.providerIdentifier = "openrouter";
    r.promptCachingMode = "observeOnly";
    r.contextCompactionEnabled = false;
    r.translationMode = "anthropic_passthrough";
    r.promptCacheStrategy = "anthropic-breakpoints";
    r.promptCacheApplied = true;
    r.serverToolCalls = std::vector<TutorServerToolReceipt>{
        {"call_1", "advisor", "ok", "gpt-5", 10, 20, 0.5},
        {"call_2", "worker", "unproven", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    r.streamOutcome = "completed";
    r.upstreamFailure = UpstreamFailure{UpstreamFailure::Kind::contextExceeded, 400, 200000, 128000};
    return r;
}

TEST(RequestRecord, MinimalRecordWritesExactlyTheSevenRequiredKeys) {
    const auto object = minimalRecord().toJson();
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "model", "promptTokens", "completionTokens",
                                              "durationSeconds", "path", "wasStreaming"}));
    EXPECT_EQ(object.at("timestamp"), "2026-03-01T12:00:05Z");
}

TEST(RequestRecord, FullRecordRoundTripsWithCamelCaseKeys) {
    const RequestRecord original = fullRecord();
    const auto object = original.toJson();
    for (const char* key : {"requestedModel", "providerReportedCostUSD", "promptCacheHitTokens",
                            "promptCacheMissTokens", "promptCacheWriteTokens", "providerIdentifier",
                            "promptCachingMode", "contextCompactionEnabled", "translationMode",
                            "promptCacheStrategy", "promptCacheApplied", "serverToolCalls", "streamOutcome",
                            "upstreamFailure"}) {
        EXPECT_TRUE(object.contains(key)) << key;
    }
    EXPECT_EQ(object.size(), 21u);
    const auto& receipt = object.at("serverToolCalls").as_array().at(1).as_object();
    EXPECT_EQ(receipt.size(), 3u) << "absent receipt members leave no key";
    EXPECT_EQ(object.at("upstreamFailure").at("kind"), "context_exceeded");

    const auto text = json::write(object);
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(RequestRecord::fromJson(json::parse(text).as_object()), original);
}

TEST(RequestRecord, FractionOfASecondIsDroppedOnTheWayThrough) {
    RequestRecord r = minimalRecord();
    r.timestamp = at("2026-03-01T12:00:05Z") + std::chrono::milliseconds(750);
    const auto back = RequestRecord::fromJson(json::parse(json::write(r.toJson())).as_object());
    EXPECT_EQ(back.timestamp, at("2026-03-01T12:00:05Z"));
    EXPECT_NE(back, r);
}

boost::json::object minimalObject() { return minimalRecord().toJson(); }

TEST(RequestRecord, OldLinesWithoutNewerKeysDecode) {
    auto object = minimalObject();
    object["someFutureKey"] = "ignored";
    const auto r = RequestRecord::fromJson(object);
    EXPECT_FALSE(r.serverToolCalls);
    EXPECT_FALSE(r.streamOutcome);
    EXPECT_FALSE(r.upstreamFailure);
}

TEST(RequestRecord, UnknownFailureKindReadsAsProviderError) {
    auto object = minimalObject();
    object["upstreamFailure"] = boost::json::object{{"kind", "melted"}};
    const auto r = RequestRecord::fromJson(object);
    ASSERT_TRUE(r.upstreamFailure);
    EXPECT_EQ(r.upstreamFailure->kind, UpstreamFailure::Kind::providerError);
    EXPECT_FALSE(r.upstreamFailure->httpStatus);
}

TEST(RequestRecord, DecodingRules) {
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> change;
        bool decodes;
    };
    const std::vector<Case> cases{
        {"null optional is absent", [](auto& o) { o["promptCacheHitTokens"] = nullptr; }, true},
        {"quoted number fails", [](auto& o) { o["promptCacheHitTokens"] = "100"; }, false},
        {"missing wasStreaming", [](auto& o) { o.erase("wasStreaming"); }, false},
        {"missing timestamp", [](auto& o) { o.erase("timestamp"); }, false},
        {"timestamp not a date", [](auto& o) { o["timestamp"] = "yesterday"; }, false},
        {"integral real for tokens", [](auto& o) { o["promptTokens"] = 12.0; }, true},
        {"fractional tokens", [](auto& o) { o["promptTokens"] = 12.5; }, false},
        {"integer duration", [](auto& o) { o["durationSeconds"] = 2; }, true},
        {"Boolean as number", [](auto& o) { o["wasStreaming"] = 1; }, false},
        {"receipt without status",
         [](auto& o) {
             o["serverToolCalls"] = boost::json::array{boost::json::object{{"callID", "a"}, {"role", "worker"}}};
         },
         false},
        {"failure without kind", [](auto& o) { o["upstreamFailure"] = boost::json::object{{"httpStatus", 500}}; },
         false},
        {"tokens past the 64-bit range", [](auto& o) { o["promptTokens"] = std::uint64_t(1) << 63; }, false},
    };
    for (const auto& c : cases) {
        auto object = minimalObject();
        c.change(object);
        bool decoded = true;
        try {
            RequestRecord::fromJson(object);
        } catch (const json::DecodeError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.name;
    }
}

TEST(RequestRecord, EqualityIsFieldByField) {
    RequestRecord a = minimalRecord();
    RequestRecord b = minimalRecord();
    EXPECT_EQ(a, b);
    b.promptCacheApplied = false;
    EXPECT_NE(a, b) << "absent and false differ";
    a.promptCacheApplied = false;
    EXPECT_EQ(a, b);
    a.durationSeconds = std::nan("");
    EXPECT_NE(a, a) << "a NaN is never equal";
}

}  // namespace
}  // namespace corvane
