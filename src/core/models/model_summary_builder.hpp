#pragma once
// Summary rows of a listing's ids, and the four filters of the model commands.
#include "core/contract/model_summary.hpp"
#include "core/models/upstream_model.hpp"
#include "core/models/verified_models.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::ModelSummaryBuilder {

enum class Filter { exacto, verified, toolCalling, chat };

std::string_view rawValue(Filter filter);
// Exact, case-sensitive; nothing is trimmed.
std::optional<Filter> filterFromRawValue(std::string_view text);

// Capability names as rows write them.
std::string_view summaryCapabilityName(ModelCapability capability);

std::vector<ModelSummary> summaries(const std::vector<std::string>& ids, const VerifiedModels& verified);

struct Filtered {
    std::vector<std::string> ids;
    std::vector<ModelSummary> summaries;
};

// A text that names no filter leaves ids and rows as they were.
Filtered apply(const std::optional<std::string>& filter, const std::vector<std::string>& ids,
               const std::vector<ModelSummary>& summaries, const VerifiedModels& verified);

// Ids whose lower-cased form contains "instruct", "davinci" or "babbage".
bool isLegacyCompletionModel(std::string_view id);

}  // namespace corvane::ModelSummaryBuilder
