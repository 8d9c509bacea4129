#pragma once
// `corvane models`: the models one upstream provider offers, live.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cli/command.hpp"
#include "core/contract/model_summary.hpp"

namespace corvane::cli {

struct ModelsPayload {
    std::string provider;
    std::int64_t count = 0;
    std::optional<std::vector<std::string>> models;
    std::optional<std::vector<ModelSummary>> modelSummaries;
};

boost::json::value toJson(const ModelsPayload& payload);

// True for an absolute http(s) URL with a host and no user information, query or fragment.
bool isAcceptableModelsURL(const std::string& text);

void registerModelsCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
