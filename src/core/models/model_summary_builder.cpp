/*
 * Builds one ModelSummary per model id and narrows id and row lists by a named filter. Each row is
 * derived from the id text through UpstreamModel::idOnly, with tool calling either declared by
 * that record or inferred from substrings of the id. apply maps the filter text to a Filter.
 * Depending on the filter, it either rebuilds rows from new ids or filters the given rows and
 * derives the ids from them.
 */
#include "core/models/model_summary_builder.hpp"

#include "core/format/text.hpp"
#include "core/models/model_discovery.hpp"
#include "core/models/upstream_model.hpp"

#include <algorithm>
#include <array>

namespace corvane::ModelSummaryBuilder {

namespace {

struct FilterRow {
    Filter filter;
    std::string_view text;
};
// Shared by rawValue and filterFromRawValue, so each filter's name is written in one place only.
constexpr std::array<FilterRow, 4> filterRows{{
    {Filter::exacto, "exacto"},
    {Filter::verified, "verified"},
    {Filter::toolCalling, "tool-calling"},
    {Filter::chat, "chat"},
}};

bool containsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return haystack.find(needle) != std::string_view::npos; });
}

// A case-insensitive substring match: "GPT-4o" counts, and so does any id that merely contains
// "glm".
bool inferredToolCalling(std::string_view id) {
    return containsAny(text::lowercasedAscii(id), {"gpt-4", "gpt-5", "claude", "gemini", "glm"});
}

// The record is built from the id alone, so capabilities and declared tool calling depend only on
// the id and the record's defaults.
ModelSummary summaryOf(const std::string& id, const VerifiedModels& verified) {
    const UpstreamModel model = UpstreamModel::idOnly(id);
    const bool declared = model.supportsToolCalling();
    const bool toolCalling = declared || inferredToolCalling(id);

    std::vector<std::string> capabilities;
    for (auto capability : model.capabilities()) capabilities.emplace_back(summaryCapabilityName(capability));
    const std::string toolName(summaryCapabilityName(ModelCapability::toolCalling));
    // The tool-calling name is added once, even when tool calling is only inferred.
    if (toolCalling && std::find(capabilities.begin(), capabilities.end(), toolName) == capabilities.end())
        capabilities.push_back(toolName);
    // Sorted by name, so a row's order does not depend on the order of ModelCapability.
    std::sort(capabilities.begin(), capabilities.end());

    ModelSummary summary;
    summary.id = id;
    // Rows always carry the unknown tier, because the id alone gives no price.
    summary.pricingTier = std::string(rawValue(PricingTier::unknown));
    summary.capabilities = std::move(capabilities);
    summary.verified = verified.contains(id);
    summary.exactoEligible = model.isExactoEligible() || toolCalling;
    // Tool calling is required, and legacy completion ids, such as those containing "davinci", are
    // excluded even when it holds.
    summary.recommendedForXcodeAgent = toolCalling && !isLegacyCompletionModel(id);
    // "declared" appears only when the record declares tools; otherwise the source reads
    // "inferred", even when supported is false.
    summary.toolCalling = {toolCalling, declared ? "declared" : "inferred"};
    return summary;
}

std::vector<std::string> idsOf(const std::vector<ModelSummary>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

}  // namespace

std::string_view rawValue(Filter filter) {
    for (const auto& row : filterRows)
        if (row.filter == filter) return row.text;
    // Returns an empty name for a value missing from filterRows.
    return {};
}

std::optional<Filter> filterFromRawValue(std::string_view text) {
    for (const auto& row : filterRows)
        if (row.text == text) return row.filter;
    return std::nullopt;
}

std::string_view summaryCapabilityName(ModelCapability capability) {
    switch (capability) {
        case ModelCapability::toolCalling: return "tool_calling";
        case ModelCapability::reasoning: return "reasoning";
        case ModelCapability::vision: return "vision";
        case ModelCapability::coding: return "coding";
    }
    return {};
}

bool isLegacyCompletionModel(std::string_view id) {
    return containsAny(text::lowercasedAscii(id), {"instruct", "davinci", "babbage"});
}

std::vector<ModelSummary> summaries(const std::vector<std::string>& ids, const VerifiedModels& verified) {
    std::vector<ModelSummary> rows;
    rows.reserve(ids.size());
    for (const auto& id : ids) rows.push_back(summaryOf(id, verified));
    return rows;
}

Filtered apply(const std::optional<std::string>& filterText, const std::vector<std::string>& ids,
               const std::vector<ModelSummary>& rows, const VerifiedModels& verified) {
    const auto filter = filterText ? filterFromRawValue(*filterText) : std::nullopt;
    // Absent text and text that names no filter both return the inputs unchanged.
    if (!filter) return {ids, rows};
    switch (*filter) {
        case Filter::exacto: {
            // The exacto ids differ from the input ids, so their rows are built anew rather than
            // filtered.
            auto exactoIDs = ModelDiscovery::filterExacto(ids);
            auto exactoRows = summaries(exactoIDs, verified);
            return {std::move(exactoIDs), std::move(exactoRows)};
        }
        case Filter::verified: {
            auto kept = ModelDiscovery::filterVerified(ids, verified);
            std::vector<ModelSummary> keptRows;
            // Rows are kept by membership in the kept ids, in row order, with a linear search for
            // each row.
            for (const auto& row : rows)
                if (std::find(kept.begin(), kept.end(), row.id) != kept.end()) keptRows.push_back(row);
            return {std::move(kept), std::move(keptRows)};
        }
        case Filter::toolCalling: {
            std::vector<ModelSummary> keptRows;
            for (const auto& row : rows)
                if (row.toolCalling.supported) keptRows.push_back(row);
            // Here the ids come from the kept rows, not from the ids argument, so an id without a
            // row is dropped.
            return {idsOf(keptRows), std::move(keptRows)};
        }
        case Filter::chat: {
            std::vector<ModelSummary> keptRows;
            for (const auto& row : rows)
                if (!isLegacyCompletionModel(row.id)) keptRows.push_back(row);
            return {idsOf(keptRows), std::move(keptRows)};
        }
    }
    // Reached only for a Filter value outside the four cases.
    return {ids, rows};
}

}  // namespace corvane::ModelSummaryBuilder
