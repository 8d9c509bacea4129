#include "core/tutor/tutor_request_adapter.hpp"

namespace corvane::TutorRequestAdapter {

bool accepts(const std::optional<std::string>&, const std::optional<RequestAttribution>&, UpstreamProvider) {
    return false;
}

std::string mutateChatCompletionsBody(std::string body, const std::optional<std::string>&,
                                      const std::optional<RequestAttribution>&, UpstreamProvider) {
    return body;
}

std::optional<double> upstreamTimeout(const std::optional<std::string>&, const std::optional<RequestAttribution>&,
                                      UpstreamProvider) {
    return std::nullopt;
}

}  // namespace corvane::TutorRequestAdapter
