// The request head reader and the loopback admission gate over any head text: the head
// parser, the Host rule and the admission decision never fail on odd input.
#include "core/engine/http_request_parser.hpp"
#include "core/engine/local_request_admission.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = HTTPRequestParser::parse(text);
    std::vector<LocalHTTPHeaderField> fields;
    std::string method = "POST";
    std::string target = "/v1/chat/completions";
    if (auto* request = std::get_if<HTTPRequestParser::ParsedRequest>(&parsed)) {
        method = request->method;
        target = request->path;
        for (const auto& [name, value] : request->headers) fields.push_back({name, value});
        (void)AuthorizationValidator::isAuthorized(request->headers, "local-key");
    }
    for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{4000}}) {
        auto rejection = LocalRequestAdmissionPolicy::rejection(method, target, fields, port);
        if (rejection && (rejection->statusCode < 400 || rejection->statusCode > 499)) std::abort();
        (void)LocalRequestAdmissionPolicy::isAllowedLoopbackAuthority(text.substr(0, 300), port);
    }
    (void)HTTPRequestParser::extractModel(text);
    (void)HTTPRequestParser::isStreamingRequest(text);
    return 0;
}
