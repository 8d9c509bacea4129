#pragma once
// Prices and limits a provider does not report in its listing but we know of.
#include "core/config/upstream_provider.hpp"
#include "core/format/dates.hpp"
#include "core/models/upstream_model.hpp"

#include <optional>
#include <string_view>

namespace corvane {

// The last instant at which DeepSeek's pro discount applies (inclusive).
dates::TimePoint deepSeekProDiscountEnd();

// Built-in metadata for a model id (":exacto" suffix honoured); none when the provider has none.
std::optional<UpstreamModel> knownModelMetadata(UpstreamProvider provider, std::string_view modelID,
                                                dates::TimePoint now);

}  // namespace corvane
