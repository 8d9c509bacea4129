/*
 * Encodes and decodes base64 in the standard padded alphabet and in the URL-safe unpadded one.
 * Decoding first strips and checks the padding, then maps each character through a 256-entry table
 * built at compile time from the same alphabet the encoder uses. It refuses any text that is not
 * the canonical encoding of its bytes.
 */
#include "core/format/base64.hpp"

#include <array>

namespace corvane::base64 {

namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Four characters per started group of three bytes, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, which are read out as four 6-bit indices from the top.
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One leftover byte gives two characters: "M" (77) encodes as "TQ", plus "==" when
        // padding.
        const std::uint32_t n = at(i) << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

using Table = std::array<signed char, 256>;

constexpr Table tableFor(const char* alphabet) {
    Table table{};
    // Bytes outside the alphabet, "=" included, stay -1 and are refused when decoding.
    for (auto& entry : table) entry = -1;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
    return table;
}

constexpr Table standardTable = tableFor(standardAlphabet);
constexpr Table urlSafeTable = tableFor(urlSafeAlphabet);

// Decodes unpadded text; a length of 1 mod 4 or bits left over in the last character are refused,
// so every accepted text is the one canonical encoding of its bytes.
std::optional<std::string> decodeUnpadded(std::string_view text, const Table& table) {
    // One character carries only 6 bits, never a whole byte, so no encoding can have such a
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // The leftover bits must be zero: "TQ" leaves four zero bits and decodes to "M", while "TR"
    // leaves 0001 and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Splits off "=" padding; nullopt when the padding is malformed.
std::optional<std::string_view> withoutPadding(std::string_view text, bool paddingRequired) {
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // Base64 never needs more than two "=".
    if (padding > 2) return std::nullopt;
    if (padding > 0 || paddingRequired) {
        if (text.size() % 4 != 0) return std::nullopt;
        const std::size_t dataLength = text.size() - padding;
        // One "=" leaves 3 characters in the last group, two leave 2.
        if (padding > 0 && dataLength % 4 != 4 - padding) return std::nullopt;
    }
    return text.substr(0, text.size() - padding);
}

}  // namespace

std::string encode(std::string_view bytes) { return encodeWith(bytes, standardAlphabet, true); }

std::string encodeUrlSafeNoPadding(std::string_view bytes) { return encodeWith(bytes, urlSafeAlphabet, false); }

std::optional<std::string> decode(std::string_view text) {
    // Standard text must be padded to a multiple of four, so "TQ" is refused here but accepted by
    // decodeUrlSafe.
    const auto data = withoutPadding(text, true);
    if (!data) return std::nullopt;
    return decodeUnpadded(*data, standardTable);
}

std::optional<std::string> decodeUrlSafe(std::string_view text) {
    // Padding is optional here, but when present it must still be exact: "TQ==" is accepted, while
    // "TQ=" is refused.
    const auto data = withoutPadding(text, false);
    if (!data) return std::nullopt;
    return decodeUnpadded(*data, urlSafeTable);
}

}  // namespace corvane::base64
