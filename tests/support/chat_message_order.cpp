/*
 * Checks the messages array of a chat request body for tool-call ordering faults. It returns a
 * message for the first fault, or nothing when the body is fine or is not a JSON object with a
 * messages array. An assistant message with a non-empty tool_calls list needs distinct string ids.
 * Right after it must come exactly that many tool messages, answering each id once. The scan then
 * jumps past them, so a tool message met anywhere else is itself a fault.
 */
#include "support/chat_message_order.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <set>

namespace corvane::testing {

namespace {

std::string_view roleOf(const boost::json::value& message) {
    const auto* object = message.if_object();
    const auto* role = object ? object->if_contains("role") : nullptr;
    // A message that is not an object, or has no string role, gets an empty role and is passed
    // over.
    return role && role->is_string() ? std::string_view(role->get_string()) : std::string_view();
}

std::optional<std::string> stringAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

}  // namespace

std::optional<std::string> chatMessageOrderFault(std::string_view body) {
    boost::system::error_code error;
    auto parsed = boost::json::parse(body, error);
    if (error || !parsed.is_object()) return std::nullopt;
    const auto* list = parsed.get_object().if_contains("messages");
    if (!list || !list->is_array()) return std::nullopt;
    const auto& messages = list->get_array();

    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto role = roleOf(messages[i]);
        if (role == "tool") {
            return "Invalid parameter: messages with role 'tool' must be a response to a preceding message with "
                   "'tool_calls' (messages[" + std::to_string(i) + "]).";
        }
        if (role != "assistant") continue;
        // roleOf returned assistant, so this message is an object.
        const auto* calls = messages[i].get_object().if_contains("tool_calls");
        if (!calls || !calls->is_array() || calls->get_array().empty()) continue;

        std::set<std::string> pending;
        for (const auto& call : calls->get_array()) {
            auto id = call.is_object() ? stringAt(call.get_object(), "id") : std::nullopt;
            if (!id || !pending.insert(*id).second)
                return "Invalid parameter: messages[" + std::to_string(i) + "].tool_calls holds a missing or repeated id.";
        }
        // Duplicates were rejected above, so expected equals the number of calls.
        const std::size_t expected = pending.size();
        for (std::size_t k = 1; k <= expected; ++k) {
            const std::size_t at = i + k;
            // Running past the end, meeting a non-tool message or finding no string tool_call_id
            // all count as a missing answer.
            const bool isTool = at < messages.size() && roleOf(messages[at]) == "tool";
            auto id = isTool ? stringAt(messages[at].get_object(), "tool_call_id") : std::nullopt;
            // An erase that removes nothing means the id is unknown or already answered. pending
            // is never empty here, since step k leaves expected - k + 1 ids. For example, calls a
            // and b followed by one answer to a and then a user message fail at k = 2 and report
            // b.
            if (!id || pending.erase(*id) == 0) {
                return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                       "'tool_call_id'. The following tool_call_ids did not have response messages: " +
                       *pending.begin() + " (messages[" + std::to_string(at) + "]).";
            }
        }
        // Together with the loop's ++i, this lands on the message after the last answer.
        i += expected;
    }
    return std::nullopt;
}

}  // namespace corvane::testing
