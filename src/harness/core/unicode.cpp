/*
 * Checks and repairs UTF-8 byte strings and trims Unicode white space. validSequence() judges one
 * sequence at a time and reports either its length or how many bytes to replace. repairedUTF8()
 * copies ASCII runs whole and calls it at each non-ASCII byte, while isValidUTF8() calls it at
 * every position and stops at the first zero.
 */
#include "harness/core/unicode.hpp"

#include <cstdint>

namespace wayloft::unicode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1).
std::size_t validSequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Only the first continuation byte has narrowed bounds: E0 and F0 raise its floor against
    // overlong forms, ED lowers its ceiling against surrogates, and F4 lowers it against values
    // above U+10FFFF. Leads C0, C1 and F5-FF, and stray continuation bytes, take the else branch
    // as one bad byte each.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the input counts its k bytes as one bad part; with E2
        // 82 last, k reaches 2 and bad is 2, so one replacement covers both bytes.
        if (i + k >= s.size()) { bad = k; return 0; }
        std::uint8_t b = byte(i + k);
        std::uint8_t low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
        // bad = k covers the lead byte and the k-1 continuation bytes that matched; F0 9F 98 41
        // gives bad 3 and one replacement, and the 41 is then read again as ASCII.
        if (b < low || b > high) { bad = k; return 0; }
    }
    return need + 1;
}

}  // namespace

std::string repairedUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII runs go across in one piece.
        std::size_t run = i;
        while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i >= bytes.size()) break;
        std::size_t bad = 0;
        if (std::size_t n = validSequence(bytes, i, bad)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = validSequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kWhitespace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::string trimmedWhitespace(std::string_view text) {
    // Passes repeat until nothing changes because one pass can expose an entry checked earlier in
    // the list; with " \t" at the start, the tab is tested before the space is removed, so only
    // the next pass strips the tab.
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (auto space : kWhitespace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return std::string(text);
}

std::string asciiLowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace wayloft::unicode
