/*
 * Decodes a base64url JSON envelope from a request header. When the request is attributed to one
 * particular client and goes to OpenRouter, it rewrites a chat-completions body to add an advisor
 * tool and a worker subagent tool built from that envelope. Every public entry re-runs
 * acceptedEnvelope, which checks provider, attribution, header presence and backend around
 * decodeEnvelope's checks of version, policy, role limits and timeout. mutateChatCompletionsBody
 * drops client tools of the two reserved types, appends fresh ones, and forces the advisor only
 * under the "required" policy on the first round of the latest user turn. Any failed check leaves
 * the body untouched.
 */
#include "core/tutor/tutor_request_adapter.hpp"

#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "core/format/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

namespace corvane::TutorRequestAdapter {

namespace {

// Upper bounds enforced by Role::isValid; the lower bound for both counts is 1.
constexpr std::size_t maxModelBytes = 512;
constexpr std::int64_t maxCompletionTokensLimit = 65536;
constexpr std::int64_t maxToolCallsLimit = 25;

constexpr std::string_view advisorInstructions =
    "Act as Wayloft Tutor: challenge assumptions, identify correctness and safety risks, and return concise, "
    "actionable guidance. Do not attempt to re-enter Tutor.";
constexpr std::string_view workerInstructions =
    "Act as a focused Wayloft Tutor worker. Complete only the self-contained task description, preserve its "
    "constraints, and return the requested outcome without assuming parent-conversation context.";

// A required member must be present, not null and of its type; a wrong type voids the envelope.
const boost::json::value* required(const boost::json::object& object, std::string_view key) {
    // A JSON null counts as missing.
    const auto* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

// Plain JSON integers, and numbers with an integral value; fractions are refused.
std::optional<std::int64_t> integer(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) {
        if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value->get_uint64());
    }
    if (value->is_double()) {
        const double number = value->get_double();
        // Example: 3.0 gives 3 and 3.5 is refused. The ±9.2e18 bound keeps the cast inside the
        // int64 range.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2e18 || number > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::string> textValue(const boost::json::value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// All three members must be present with the right kind; their ranges are checked later by
// Role::isValid.
std::optional<Role> decodeRole(const boost::json::value* value) {
    if (!value || !value->is_object()) return std::nullopt;
    const auto& object = value->get_object();
    auto model = textValue(required(object, "model"));
    auto tokens = integer(required(object, "max_completion_tokens"));
    auto toolCalls = integer(required(object, "max_tool_calls"));
    if (!model || !tokens || !toolCalls) return std::nullopt;
    return Role{std::move(*model), *tokens, *toolCalls};
}

// Every required member is read before any check, and one failure voids the envelope.
// worker_web_access must be a real bool.
std::optional<Envelope> decodeObject(const boost::json::object& object) {
    Envelope envelope;
    auto version = integer(required(object, "version"));
    auto backend = textValue(required(object, "backend"));
    auto policy = textValue(required(object, "consultation_policy"));
    auto advisor = decodeRole(required(object, "advisor"));
    auto worker = decodeRole(required(object, "worker"));
    const auto* webAccess = required(object, "worker_web_access");
    if (!version || !backend || !policy || !advisor || !worker || !webAccess || !webAccess->is_bool())
        return std::nullopt;
    // The timeout is optional, but when present and not null it must be a number; integers are
    // accepted and converted to double.
    if (const auto* timeout = required(object, "upstream_timeout_seconds")) {
        if (!timeout->is_number()) return std::nullopt;
        envelope.upstreamTimeoutSeconds = timeout->to_number<double>();
    }
    envelope.version = *version;
    envelope.backend = std::move(*backend);
    envelope.consultationPolicy = std::move(*policy);
    envelope.advisor = std::move(*advisor);
    envelope.worker = std::move(*worker);
    envelope.workerWebAccess = webAccess->get_bool();
    return envelope;
}

// Cheap checks run before decoding: provider, client attribution, header presence. After decoding,
// the backend must be "openrouter".
std::optional<Envelope> acceptedEnvelope(const std::optional<std::string>& header,
                                         const std::optional<RequestAttribution>& attribution,
                                         UpstreamProvider provider) {
    if (provider != UpstreamProvider::openRouter) return std::nullopt;
    if (!attribution || attribution->client != "wayloft") return std::nullopt;
    if (!header) return std::nullopt;
    auto envelope = decodeEnvelope(*header);
    if (!envelope || envelope->backend != "openrouter") return std::nullopt;
    return envelope;
}

// The advisor is not given the transcript (forward_transcript is false), and its token limit comes
// from the envelope.
boost::json::object advisorTool(const Role& role) {
    boost::json::object parameters{{"name", "Tutor"},
                                   {"model", role.model},
                                   {"instructions", advisorInstructions},
                                   {"forward_transcript", false},
                                   {"max_completion_tokens", role.maxCompletionTokens}};
    return boost::json::object{{"type", advisorToolType}, {"parameters", std::move(parameters)}};
}

boost::json::object subagentTool(const Role& role, bool webAccess) {
    boost::json::object parameters{{"model", role.model},
                                   {"instructions", workerInstructions},
                                   {"max_completion_tokens", role.maxCompletionTokens},
                                   {"max_tool_calls", role.maxToolCalls}};
    // The worker gets a web search tool only when the envelope grants web access.
    if (webAccess) parameters["tools"] = boost::json::array{boost::json::object{{"type", "openrouter:web_search"}}};
    return boost::json::object{{"type", subagentToolType}, {"parameters", std::move(parameters)}};
}

bool isArrayOfObjects(const boost::json::value& value) {
    const auto* array = value.if_array();
    if (!array) return false;
    for (const auto& element : *array) {
        if (!element.is_object()) return false;
    }
    return true;
}

std::optional<std::string_view> roleOf(const boost::json::object& message) {
    const auto* role = message.if_contains("role");
    if (!role || !role->is_string()) return std::nullopt;
    return std::string_view(role->get_string());
}

// Before the model has called any tool in answer to the latest user message.
bool isFirstRoundOfCurrentUserTurn(const boost::json::value* messages) {
    if (!messages || !isArrayOfObjects(*messages)) return false;
    const auto& list = messages->get_array();
    std::optional<std::size_t> lastUser;
    for (std::size_t index = 0; index < list.size(); ++index) {
        if (roleOf(list[index].get_object()) == "user") lastUser = index;
    }
    if (!lastUser) return false;
    for (std::size_t index = *lastUser + 1; index < list.size(); ++index) {
        const auto& message = list[index].get_object();
        const auto role = roleOf(message);
        if (role == "tool") return false;
        if (role == "assistant") {
            const auto* calls = message.if_contains("tool_calls");
            if (calls && calls->is_array() && !calls->get_array().empty()) return false;
        }
    }
    return true;
}

bool isReservedTool(const boost::json::object& tool) {
    const auto* type = tool.if_contains("type");
    if (!type || !type->is_string()) return false;
    return type->get_string() == advisorToolType || type->get_string() == subagentToolType;
}

}  // namespace

// A model must be non-blank and at most 512 bytes, completion tokens must be 1...65536, and tool
// calls must be 1...25.
bool Role::isValid() const {
    if (text::isBlank(model) || model.size() > maxModelBytes) return false;
    if (maxCompletionTokens < 1 || maxCompletionTokens > maxCompletionTokensLimit) return false;
    return maxToolCalls >= 1 && maxToolCalls <= maxToolCallsLimit;
}

// The size is capped before copying. The base64url alphabet is then mapped to the standard one,
// and the text is padded to a multiple of 4: a 10-character header gets two '='.
std::optional<Envelope> decodeEnvelope(std::string_view header) {
    if (header.size() > maxHeaderBytes) return std::nullopt;
    std::string standard(header);
    for (char& character : standard) {
        if (character == '-') character = '+';
        else if (character == '_') character = '/';
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    auto bytes = base64::decode(standard);
    if (!bytes) return std::nullopt;
    auto object = json::tryParseObject(*bytes);
    if (!object) return std::nullopt;
    auto envelope = decodeObject(*object);
    if (!envelope || envelope->version != 1) return std::nullopt;
    if (envelope->consultationPolicy != "automatic" && envelope->consultationPolicy != "required") return std::nullopt;
    if (!envelope->advisor.isValid() || !envelope->worker.isValid()) return std::nullopt;
    // When a timeout is given, it must be finite and strictly positive; 0, negative values and
    // infinity void the envelope.
    if (envelope->upstreamTimeoutSeconds &&
        !(std::isfinite(*envelope->upstreamTimeoutSeconds) && *envelope->upstreamTimeoutSeconds > 0))
        return std::nullopt;
    return envelope;
}

bool accepts(const std::optional<std::string>& envelopeHeader, const std::optional<RequestAttribution>& attribution,
             UpstreamProvider provider) {
    return acceptedEnvelope(envelopeHeader, attribution, provider).has_value();
}

void mutateChatCompletionsBody(BodyDocument& document, const std::optional<std::string>& envelopeHeader,
                               const std::optional<RequestAttribution>& attribution, UpstreamProvider provider) {
    auto envelope = acceptedEnvelope(envelopeHeader, attribution, provider);
    if (!envelope || !document.isObject()) return;
    const auto& body = document.viewObject();

    // Built in the body's own storage so the new tools can be moved into the object without a copy
    // across memory resources.
    boost::json::array tools(body.storage());
    if (const auto* clientTools = body.if_contains("tools")) {
        // If the client's tools are not an array of objects, the function returns before any
        // write, so the body is left as it was.
        if (!isArrayOfObjects(*clientTools)) return;
        for (const auto& tool : clientTools->get_array()) {
            if (!isReservedTool(tool.get_object())) tools.push_back(tool);
        }
    }
    // Client tools keep their order, followed by the advisor tool and then the subagent tool.
    tools.push_back(advisorTool(envelope->advisor));
    tools.push_back(subagentTool(envelope->worker, envelope->workerWebAccess));
    const bool forceAdvisor =
        envelope->consultationPolicy == "required" && isFirstRoundOfCurrentUserTurn(body.if_contains("messages"));
    auto& object = document.object();
    object["tools"] = std::move(tools);
    if (forceAdvisor) object["tool_choice"] = boost::json::object{{"type", advisorToolType}};
    // The document is re-serialized only after every edit is in place.
    document.rewritten(json::WriteOptions{false, true, true, true});
}

std::optional<double> upstreamTimeout(const std::optional<std::string>& envelopeHeader,
                                      const std::optional<RequestAttribution>& attribution,
                                      UpstreamProvider provider) {
    // Gives nothing unless the envelope is accepted, and also nothing when an accepted envelope
    // has no timeout.
    auto envelope = acceptedEnvelope(envelopeHeader, attribution, provider);
    if (!envelope) return std::nullopt;
    return envelope->upstreamTimeoutSeconds;
}

}  // namespace corvane::TutorRequestAdapter
