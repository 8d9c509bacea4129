/*
 * Makes random version 4 UUIDs with getrandom and converts them to and from the 36-character text
 * form, with dashes before bytes 4, 6, 8 and 10. Both text cases share one formatter, which takes
 * the digit alphabet as an argument.
 */
#include "harness/core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace wayloft {
namespace {

std::string text(const Uuid& id, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id.bytes[i] >> 4]);
        out.push_back(digits[id.bytes[i] & 0x0F]);
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    Uuid id;
    std::size_t filled = 0;
    while (filled < id.bytes.size()) {
        // getrandom may fill fewer bytes than asked or be interrupted. The loop resumes from the
        // filled count, retries only on EINTR and throws on any other error.
        ssize_t n = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
    // RFC 4122 variant).
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view textForm) {
    if (textForm.size() != 36) return std::nullopt;
    Uuid id;
    std::size_t byte = 0;
    // The length check and the fixed dash offsets 8, 13, 18 and 23 keep i + 1 within the text and
    // yield exactly 16 bytes.
    for (std::size_t i = 0; i < textForm.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (textForm[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(textForm[i]), lo = hexValue(textForm[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

std::string Uuid::upper() const { return text(*this, "0123456789ABCDEF"); }
std::string Uuid::lower() const { return text(*this, "0123456789abcdef"); }

}  // namespace wayloft
