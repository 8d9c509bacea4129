#pragma once
// How a streamed answer ended; request records and log entries keep its text.
#include <optional>
#include <string_view>

namespace corvane {

enum class StreamOutcome { completed, interrupted, upstreamError };

std::string_view streamOutcomeText(StreamOutcome outcome);
std::optional<StreamOutcome> streamOutcomeFromText(std::string_view text);

}  // namespace corvane
