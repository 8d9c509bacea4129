/*
 * Writes a ModelSummary as a JSON object with snake_case keys and a nested tool_calling object.
 * context_length is the only member left out when absent; every other member is always written.
 */
#include "core/contract/model_summary.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane {

boost::json::value toJson(const ModelSummary::CapabilityConfidence& confidence) {
    boost::json::object object;
    object["supported"] = confidence.supported;
    object["confidence"] = confidence.confidence;
    return object;
}

boost::json::value toJson(const ModelSummary& summary) {
    boost::json::object object;
    object["id"] = summary.id;
    if (summary.contextLength) object["context_length"] = *summary.contextLength;
    object["pricing_tier"] = summary.pricingTier;
    boost::json::array capabilities;
    // Capabilities keep their vector order; an empty list still gives "capabilities": [].
    for (const auto& capability : summary.capabilities) capabilities.emplace_back(capability);
    object["capabilities"] = std::move(capabilities);
    object["verified"] = summary.verified;
    object["exacto_eligible"] = summary.exactoEligible;
    object["recommended_for_xcode_agent"] = summary.recommendedForXcodeAgent;
    object["tool_calling"] = toJson(summary.toolCalling);
    return object;
}

}  // namespace corvane
