// One line from an MCP host, as the server reads it: any bytes are a request, a refusal with an
// id, or nothing to answer, never a crash; every answer to it is JSON; and the scanner that
// follows lines too large to parse reads the same whether the line comes whole or in pieces.
#include "cli/mcp/json_rpc.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/format/json.hpp"

namespace {

using namespace corvane::cli::mcp;

void answerIsJson(const RequestID& id) {
    constexpr corvane::json::ParseOptions lenient{.replaceLoneSurrogates = true};
    if (!corvane::json::tryParse(resultLine(id, boost::json::object()), lenient)) std::abort();
}

void check(const IncomingMessage& message) {
    if (const auto* request = std::get_if<IncomingRequest>(&message)) answerIsJson(request->id);
    if (const auto* error = std::get_if<ProtocolError>(&message)) answerIsJson(error->id);
}

bool same(const IncomingMessage& a, const IncomingMessage& b) {
    if (a.index() != b.index()) return false;
    const auto* first = std::get_if<ProtocolError>(&a);
    const auto* second = std::get_if<ProtocolError>(&b);
    return !first ||
           (first->id == second->id && first->code == second->code && first->refusedTool == second->refusedTool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the size of the pieces the scanner is fed.
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto read = readMessage(line);
    if (const auto* batch = std::get_if<IncomingBatch>(&read)) {
        for (const auto& member : batch->messages) check(member);
    } else {
        std::visit([](const auto& single) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(single)>, IncomingBatch>) check(single);
        }, read);
    }

    RequestScanner whole;
    RequestScanner pieces;
    whole.feed(line);
    for (std::size_t at = 0; at < line.size(); at += piece) pieces.feed(line.substr(at, piece));
    if (!same(whole.refusal(requestTooLarge), pieces.refusal(requestTooLarge))) std::abort();
    if (!same(whole.unreadable(), pieces.unreadable())) std::abort();
    check(whole.refusal(requestTooLarge));
    check(whole.unreadable());
    return 0;
}
