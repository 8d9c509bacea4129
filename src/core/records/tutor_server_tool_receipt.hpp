#pragma once
// One nested advisor or worker server-tool call of a tutor request, as the
// request record keeps it. The accounting that produces receipts lives elsewhere.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct TutorServerToolReceipt {
    std::string callID;
    std::string role;    // "advisor" or "worker"
    std::string status;  // "ok", "error" or "unproven"
    std::optional<std::string> returnedModel;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> completionTokens;
    std::optional<double> providerReportedCostUSD;

    bool operator==(const TutorServerToolReceipt&) const = default;

    // Absent members leave no key.
    boost::json::object toJson() const;
    // Throws json::DecodeError when callID, role or status is missing or a member has the wrong type.
    static TutorServerToolReceipt fromJson(const boost::json::object& object);
};

}  // namespace corvane
