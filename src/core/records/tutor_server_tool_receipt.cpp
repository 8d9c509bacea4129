/*
 * Serialises a TutorServerToolReceipt to a JSON object and reads it back. toJson always writes the
 * three string members and writes each optional member only when it holds a value. fromJson
 * requires those three strings and leaves an optional member empty when its key is absent, so a
 * receipt read back from toJson's output compares equal to the receipt that produced it.
 */
#include "core/records/tutor_server_tool_receipt.hpp"

#include "core/format/json_fields.hpp"

namespace corvane {

boost::json::object TutorServerToolReceipt::toJson() const {
    boost::json::object object;
    object["callID"] = callID;
    object["role"] = role;
    object["status"] = status;
    if (returnedModel) object["returnedModel"] = *returnedModel;
    if (promptTokens) object["promptTokens"] = *promptTokens;
    if (completionTokens) object["completionTokens"] = *completionTokens;
    if (providerReportedCostUSD) object["providerReportedCostUSD"] = *providerReportedCostUSD;
    return object;
}

TutorServerToolReceipt TutorServerToolReceipt::fromJson(const boost::json::object& object) {
    TutorServerToolReceipt receipt;
    receipt.callID = json::requiredString(object, "callID");
    receipt.role = json::requiredString(object, "role");
    receipt.status = json::requiredString(object, "status");
    receipt.returnedModel = json::optionalString(object, "returnedModel");
    receipt.promptTokens = json::optionalInt(object, "promptTokens");
    receipt.completionTokens = json::optionalInt(object, "completionTokens");
    receipt.providerReportedCostUSD = json::optionalReal(object, "providerReportedCostUSD");
    return receipt;
}

}  // namespace corvane
