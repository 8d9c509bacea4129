#pragma once
// The Tutor server tools that a "wayloft" client asks for through "X-Wayloft-Tutor": an
// advisor and a worker run by OpenRouter itself. A header that does not qualify leaves the
// request exactly as if it were absent; nothing here fails or reports.
#include "core/config/upstream_provider.hpp"
#include "core/format/body_document.hpp"
#include "core/records/request_attribution.hpp"
#include "core/tutor/tutor_response_accounting.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace TutorRequestAdapter {

inline constexpr std::string_view headerName = "X-Wayloft-Tutor";
// Measured on the encoded header text.
inline constexpr std::size_t maxHeaderBytes = 8192;
inline constexpr std::string_view advisorToolType = "openrouter:advisor";
inline constexpr std::string_view subagentToolType = "openrouter:subagent";

struct Role {
    std::string model;
    std::int64_t maxCompletionTokens = 0;
    std::int64_t maxToolCalls = 0;

    bool isValid() const;
};

struct Envelope {
    std::int64_t version = 0;
    std::string backend;
    std::string consultationPolicy;  // "automatic" or "required"
    Role advisor;
    Role worker;
    bool workerWebAccess = false;
    std::optional<double> upstreamTimeoutSeconds;
};

// The URL-safe (or standard) Base64 JSON envelope, fully validated, or nothing.
std::optional<Envelope> decodeEnvelope(std::string_view header);

bool accepts(const std::optional<std::string>& envelopeHeader, const std::optional<RequestAttribution>& attribution,
             UpstreamProvider provider);

// Gives the body the proxy's advisor and worker tools, or leaves it alone.
void mutateChatCompletionsBody(BodyDocument& document, const std::optional<std::string>& envelopeHeader,
                               const std::optional<RequestAttribution>& attribution, UpstreamProvider provider);

// Seconds that replace the configured upstream time-out for this request. Passed on as sent;
// the upstream client clamps it where it converts it for the transfer.
std::optional<double> upstreamTimeout(const std::optional<std::string>& envelopeHeader,
                                      const std::optional<RequestAttribution>& attribution,
                                      UpstreamProvider provider);

}  // namespace TutorRequestAdapter

}  // namespace corvane
