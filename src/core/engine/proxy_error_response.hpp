#pragma once
// The one JSON shape of every error the proxy answers in its own name.
#include <optional>
#include <string>

namespace corvane::ProxyErrorResponse {

inline constexpr const char* fallbackBody = R"({"error":{"message":"Unknown error","type":"invalid_request_error"}})";

// {"error": {"message", "type", "code"?}} with "/" escaped; never fails.
std::string openAI(const std::string& message, const std::string& type, std::optional<int> code);

}  // namespace corvane::ProxyErrorResponse
