/*
 * Converts StreamOutcome values to and from the text kept in records and logs. The parse is exact
 * and case-sensitive, and unknown text gives nullopt.
 */
#include "core/records/stream_outcome.hpp"

namespace corvane {

std::string_view streamOutcomeText(StreamOutcome outcome) {
    switch (outcome) {
    case StreamOutcome::completed: return "completed";
    case StreamOutcome::interrupted: return "interrupted";
    case StreamOutcome::upstreamError: return "upstream_error";
    }
    // Reached only for a value outside the named enumerators, which is written as "interrupted".
    return "interrupted";
}

std::optional<StreamOutcome> streamOutcomeFromText(std::string_view text) {
    if (text == "completed") return StreamOutcome::completed;
    if (text == "interrupted") return StreamOutcome::interrupted;
    if (text == "upstream_error") return StreamOutcome::upstreamError;
    return std::nullopt;
}

}  // namespace corvane
