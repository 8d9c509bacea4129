#pragma once
// Turns the nested advisor and worker calls that OpenRouter reports inside an answer (buffered
// body or event-stream lines) into receipts. Nothing is estimated: what the provider did not
// report stays absent. One accounting belongs to one exchange and is never shared.
#include "core/records/tutor_server_tool_receipt.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class ObjectParseCache;

struct RequestRecord;

class TutorResponseAccounting {
public:
    TutorResponseAccounting() = default;

    // One answer object (a buffered body or one stream chunk).
    void observe(const boost::json::object& answer);
    // Body bytes; anything but a JSON object is ignored.
    void observeBody(std::string_view body);
    // One line of the event stream; only "data:" lines holding a JSON object count.
    void observeStreamingLine(std::string_view line, ObjectParseCache* cache = nullptr);

    // Everything observed so far, by call id; reading changes nothing.
    std::vector<TutorServerToolReceipt> receipts() const;
    static std::vector<TutorServerToolReceipt> receiptsFrom(std::string_view body);

    // "advisor", "worker", or nothing for a tool name or type that is not one of ours.
    static std::optional<std::string> role(std::string_view toolName);

    // Per-role summary of the receipts of the records, in record order; records without
    // server-tool calls contribute none.
    static boost::json::object nestedBreakdown(const std::vector<RequestRecord>& records);
    static boost::json::object nestedBreakdownOfReceipts(const std::vector<TutorServerToolReceipt>& receipts);

private:
    struct PartialCall {
        std::optional<std::string> id;
        std::string name;
    };
    struct StreamedMessage {
        std::string role;
        std::optional<std::string> toolCallID;
        std::optional<boost::json::value> content;
        std::map<std::int64_t, PartialCall> calls;
    };

    void observeMessage(const boost::json::object& message);
    void observeDelta(const boost::json::object& delta, std::int64_t choiceIndex);
    void flush(std::int64_t choiceIndex);
    void observeTyped(const boost::json::value& value);

    std::map<std::string, std::string> calls_;             // call id -> role
    std::map<std::string, boost::json::object> results_;   // tool call id -> result object
    std::map<std::int64_t, StreamedMessage> streamed_;     // choice index -> message being assembled
    std::map<std::string, TutorServerToolReceipt> typed_;  // call id -> receipt from a typed result
};

}  // namespace corvane
