#pragma once
// `corvane models`: the models one upstream provider offers, live.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cli/command.hpp"
#include "core/config/upstream_provider.hpp"
#include "core/contract/model_summary.hpp"
#include "core/models/model_summary_builder.hpp"

namespace corvane {
class SecretsProvider;
}

namespace corvane::cli {

struct ModelsPayload {
    std::string provider;
    std::int64_t count = 0;
    std::optional<std::vector<std::string>> models;
    std::optional<std::vector<ModelSummary>> modelSummaries;
};

boost::json::value toJson(const ModelsPayload& payload);

// What the models command and the MCP model tool share.
// "httpError(statusCode: 404)" and the like for a discovery failure, else what() says.
std::string modelDiscoveryFailureText(const std::exception& error);
// Without an explicit key: the provider's environment variable when set (even blank), else the
// stored secret (a read failure counts as none); none for a provider without a credential name.
std::optional<std::string> providerKeyFromEnvironmentOrStore(UpstreamProvider provider, SecretsProvider& secrets);
// The discovered ids with their summaries, filtered; the verified list is fetched only for
// metadata or the "verified" filter (unavailable: nothing is verified).
ModelSummaryBuilder::Filtered listedModels(const std::vector<std::string>& ids,
                                           const std::optional<std::string>& filter, bool metadata);
// Summaries with metadata, ids without.
ModelsPayload modelsPayload(UpstreamProvider provider, const ModelSummaryBuilder::Filtered& rows, bool metadata);

// True for an absolute http(s) URL with a host and no user information, query or fragment.
bool isAcceptableModelsURL(const std::string& text);

void registerModelsCommand(CLI::App& parent, CommandContext& context);

}  // namespace corvane::cli
