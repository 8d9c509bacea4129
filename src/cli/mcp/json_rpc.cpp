#include "cli/mcp/json_rpc.hpp"

#include <boost/json/object.hpp>

#include "core/format/json.hpp"

namespace corvane::cli::mcp {
namespace {

constexpr json::WriteOptions lineWriting{.pretty = false,
                                         .sortedKeys = false,
                                         .escapeSlashes = false,
                                         .integralDoublesWithoutFraction = false};

bool isUsableID(const boost::json::value& id) {
    return id.is_string() || id.is_int64() || id.is_uint64() || id.is_double() || id.is_null();
}

ProtocolError invalid(boost::json::value id = nullptr) {
    return {errorCode::invalidRequest, std::string(errorMessage(errorCode::invalidRequest)), std::move(id)};
}

}  // namespace

std::string_view errorMessage(int code) {
    switch (code) {
        case errorCode::parseError: return "Parse error";
        case errorCode::invalidRequest: return "Invalid Request";
        case errorCode::methodNotFound: return "Method not found";
        case errorCode::invalidParams: return "Invalid params";
        default: return "Internal error";
    }
}

IncomingMessage readMessage(std::string_view line) {
    if (line.size() > maxLineBytes) {
        return ProtocolError{errorCode::parseError, std::string(errorMessage(errorCode::parseError)), nullptr};
    }
    auto parsed = json::tryParse(line, maxJsonDepth);
    if (!parsed) return ProtocolError{errorCode::parseError, std::string(errorMessage(errorCode::parseError)), nullptr};
    // Batches are refused on purpose: the protocol dropped them.
    if (!parsed->is_object()) return invalid();
    auto& object = parsed->as_object();

    const auto* idValue = object.if_contains("id");
    boost::json::value id = nullptr;
    if (idValue) {
        if (!isUsableID(*idValue)) return invalid();
        id = *idValue;
    }
    const auto* version = object.if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") return invalid(std::move(id));
    const auto* method = object.if_contains("method");
    if (!method || !method->is_string()) return invalid(std::move(id));

    IncomingRequest request;
    request.method = std::string(method->as_string());
    request.isNotification = idValue == nullptr;
    request.id = std::move(id);
    if (auto* params = object.if_contains("params")) request.params = std::move(*params);
    return request;
}

std::string resultLine(const boost::json::value& id, const boost::json::value& result) {
    boost::json::object message;
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = result;
    return json::write(message, lineWriting);
}

std::string errorLine(const boost::json::value& id, int code, std::string_view message) {
    boost::json::object error;
    error["code"] = code;
    error["message"] = message;
    boost::json::object answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    answer["error"] = std::move(error);
    return json::write(answer, lineWriting);
}

}  // namespace corvane::cli::mcp
