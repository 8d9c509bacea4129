/*
 * Converts a RequestRecord to and from its stored JSON object. toJson writes every required
 * member, and each optional one only when it holds a value, so an absent optional and a missing
 * key mean the same thing on disk. fromJson reads members back through the json field helpers.
 * Those helpers throw json::DecodeError for a missing required member or a wrong type, and this
 * code adds the same error for a bad date, a receipt that is not an object, or a failure without a
 * kind. Server tool receipts and the upstream failure are encoded and decoded by their own types.
 */
#include "core/records/request_record.hpp"

#include "core/format/json_fields.hpp"

#include <boost/json/array.hpp>

namespace corvane {

boost::json::object RequestRecord::toJson() const {
    boost::json::object o;
    // Written in whole-second UTC form, so any sub-second part of the timestamp does not survive a
    // round trip.
    o["timestamp"] = dates::iso8601(timestamp);
    o["model"] = model;
    if (requestedModel) o["requestedModel"] = *requestedModel;
    if (providerReportedCostUSD) o["providerReportedCostUSD"] = *providerReportedCostUSD;
    o["promptTokens"] = promptTokens;
    o["completionTokens"] = completionTokens;
    if (promptCacheHitTokens) o["promptCacheHitTokens"] = *promptCacheHitTokens;
    if (promptCacheMissTokens) o["promptCacheMissTokens"] = *promptCacheMissTokens;
    if (promptCacheWriteTokens) o["promptCacheWriteTokens"] = *promptCacheWriteTokens;
    o["durationSeconds"] = durationSeconds;
    o["path"] = path;
    o["wasStreaming"] = wasStreaming;
    if (providerIdentifier) o["providerIdentifier"] = *providerIdentifier;
    if (promptCachingMode) o["promptCachingMode"] = *promptCachingMode;
    if (contextCompactionEnabled) o["contextCompactionEnabled"] = *contextCompactionEnabled;
    if (translationMode) o["translationMode"] = *translationMode;
    if (promptCacheStrategy) o["promptCacheStrategy"] = *promptCacheStrategy;
    if (promptCacheApplied) o["promptCacheApplied"] = *promptCacheApplied;
    // A present but empty receipt list is written as [], which keeps it distinct from having no
    // list at all.
    if (serverToolCalls) {
        boost::json::array calls;
        calls.reserve(serverToolCalls->size());
        for (const auto& receipt : *serverToolCalls) calls.push_back(receipt.toJson());
        o["serverToolCalls"] = std::move(calls);
    }
    if (streamOutcome) o["streamOutcome"] = *streamOutcome;
    if (upstreamFailure) o["upstreamFailure"] = upstreamFailure->toJSON();
    return o;
}

RequestRecord RequestRecord::fromJson(const boost::json::object& o) {
    RequestRecord r;
    const auto timestampText = json::requiredString(o, "timestamp");
    const auto timestamp = dates::parseIso8601(timestampText);
    // parseIso8601 reports bad text by returning nothing rather than throwing, so that case is
    // turned into the same DecodeError the other members raise.
    if (!timestamp) throw json::DecodeError("Member \"timestamp\" is not an ISO 8601 date.");
    r.timestamp = *timestamp;
    r.model = json::requiredString(o, "model");
    r.requestedModel = json::optionalString(o, "requestedModel");
    r.providerReportedCostUSD = json::optionalReal(o, "providerReportedCostUSD");
    r.promptTokens = json::requiredInt(o, "promptTokens");
    r.completionTokens = json::requiredInt(o, "completionTokens");
    r.promptCacheHitTokens = json::optionalInt(o, "promptCacheHitTokens");
    r.promptCacheMissTokens = json::optionalInt(o, "promptCacheMissTokens");
    r.promptCacheWriteTokens = json::optionalInt(o, "promptCacheWriteTokens");
    r.durationSeconds = json::requiredReal(o, "durationSeconds");
    r.path = json::requiredString(o, "path");
    r.wasStreaming = json::requiredBool(o, "wasStreaming");
    r.providerIdentifier = json::optionalString(o, "providerIdentifier");
    r.promptCachingMode = json::optionalString(o, "promptCachingMode");
    r.contextCompactionEnabled = json::optionalBool(o, "contextCompactionEnabled");
    r.translationMode = json::optionalString(o, "translationMode");
    r.promptCacheStrategy = json::optionalString(o, "promptCacheStrategy");
    r.promptCacheApplied = json::optionalBool(o, "promptCacheApplied");
    // When optionalArray yields null, serverToolCalls stays empty rather than becoming an empty
    // list, mirroring toJson.
    if (const auto* calls = json::optionalArray(o, "serverToolCalls")) {
        std::vector<TutorServerToolReceipt> receipts;
        receipts.reserve(calls->size());
        for (const auto& call : *calls) {
            // A single element that is not an object rejects the whole record; it is not skipped.
            if (!call.is_object()) throw json::DecodeError("A server tool receipt is not an object.");
            receipts.push_back(TutorServerToolReceipt::fromJson(call.get_object()));
        }
        r.serverToolCalls = std::move(receipts);
    }
    r.streamOutcome = json::optionalString(o, "streamOutcome");
    if (const auto* failure = json::optionalObject(o, "upstreamFailure")) {
        // UpstreamFailure::fromJSON gives nothing for an object it cannot use. A failure member
        // that is present but unusable is an error, not silently dropped.
        r.upstreamFailure = UpstreamFailure::fromJSON(*failure);
        if (!r.upstreamFailure) throw json::DecodeError("Member \"upstreamFailure\" has no kind.");
    }
    return r;
}

}  // namespace corvane
