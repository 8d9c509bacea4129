/*
 * Builds the proxy's own error bodies, repairing invalid UTF-8 in the message and type and adding
 * "code" only when one is given. Any exception while building falls back to the fixed body.
 */
#include "core/engine/proxy_error_response.hpp"

#include "core/format/json.hpp"
#include "core/format/text.hpp"

#include <boost/json/object.hpp>

namespace corvane::ProxyErrorResponse {

std::string openAI(const std::string& message, const std::string& type, std::optional<int> code) {
    try {
        boost::json::object inner{{"message", text::repairUtf8(message)}, {"type", text::repairUtf8(type)}};
        if (code) inner["code"] = *code;
        boost::json::object outer{{"error", std::move(inner)}};
        return json::write(outer);
    } catch (const std::exception&) {
        return fallbackBody;
    }
}

}  // namespace corvane::ProxyErrorResponse
