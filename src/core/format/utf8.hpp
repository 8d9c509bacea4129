#pragma once
// Byte-level UTF-8 checks shared by the JSON writer and the text helpers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::utf8 {

// Length of the well-formed sequence starting at `at`, or 0 when the bytes there do not
// start one. `*invalidRun` (when given) receives the length of the maximal ill-formed
// subpart, which is what one U+FFFD replaces.
inline std::size_t sequenceLength(std::string_view bytes, std::size_t at, std::size_t* invalidRun = nullptr) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead == 0xE0) { need = 2; low = 0xA0; }
    else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
    else if (lead == 0xED) { need = 2; high = 0x9F; }
    else if (lead >= 0xEE && lead <= 0xEF) need = 2;
    else if (lead == 0xF0) { need = 3; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
    else if (lead == 0xF4) { need = 3; high = 0x8F; }
    else {
        if (invalidRun) *invalidRun = 1;
        return 0;
    }
    std::size_t taken = 1;
    for (std::size_t i = 1; i <= need; ++i) {
        if (at + i >= bytes.size()) break;
        const unsigned char c = byte(at + i);
        const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++taken;
    }
    if (taken == need + 1) return taken;
    if (invalidRun) *invalidRun = taken;
    return 0;
}

inline bool isValid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Plain ASCII eight bytes at a time.
        std::uint64_t word;
        if (i + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace corvane::utf8
