// Lines of the MCP server's input at its limit: however the input is cut into reads, the server
// reads each line as readMessage reads it whole, on either side of maxLineBytes, with or without
// a byte-order mark, which does not count.
//
// The input is two bytes, then the text. The first chooses how the text is cut; the low three bits
// of the second, how far from maxLineBytes the line holding the first byte 0x01 ends up: the byte
// after the 0x01 is written in the place of both as often as it takes. Every input is a
// megabyte to read, so this target goes slowly; mcp_line_fuzz takes the short lines.
#include "mcp_lines.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace mcp_fuzz;

// The text with the line holding the first 0x01 widened to `target` bytes after its mark.
std::string widened(std::string_view text, std::size_t target) {
    const auto at = text.find('\x01');
    const auto lineStart = text.rfind('\n', at);
    const auto start = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    const auto end = std::min(text.find('\n', at), text.size());
    // The line's bytes but the 0x01 and the byte after it (which may be the line break).
    const auto kept = withoutByteOrderMark(text.substr(start, end - start)).size();
    const auto others = kept > 2 ? kept - 2 : 0;
    std::string result(text.substr(0, at));
    result.append(target > others ? target - others : 0, text[at + 1]);
    result.append(text.substr(at + 2));
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto at = input.find('\x01');
    if (at == std::string_view::npos || at + 1 == input.size()) return 0;
    // Pieces of about 4 KiB times 1 to 16, whose ends still fall anywhere.
    readsAsEachLine(widened(input, maxLineBytes + (data[1] & 7) - 4), data[0], 4093);
    return 0;
}
