#pragma once
// The Tutor server tools requested through "X-Wayloft-Tutor". Until the Tutor
// adapter exists no envelope is accepted: bodies pass unchanged, no time-out is
// imposed and nothing is accounted.
#include "core/config/upstream_provider.hpp"
#include "core/records/request_attribution.hpp"
#include "core/tutor/tutor_server_tool_receipt.hpp"

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace TutorRequestAdapter {
inline constexpr std::string_view headerName = "X-Wayloft-Tutor";

bool accepts(const std::optional<std::string>& envelopeHeader, const std::optional<RequestAttribution>& attribution,
             UpstreamProvider provider);
std::string mutateChatCompletionsBody(std::string body, const std::optional<std::string>& envelopeHeader,
                                      const std::optional<RequestAttribution>& attribution,
                                      UpstreamProvider provider);
std::optional<double> upstreamTimeout(const std::optional<std::string>& envelopeHeader,
                                      const std::optional<RequestAttribution>& attribution,
                                      UpstreamProvider provider);
}  // namespace TutorRequestAdapter

class TutorResponseAccounting {
public:
    void observe(const boost::json::object&) {}
    void observeStreamingLine(std::string_view) {}
    std::vector<TutorServerToolReceipt> receipts() const { return {}; }
};

}  // namespace corvane
