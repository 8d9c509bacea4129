/*
 * Finds character boundaries in UTF-8 text with ICU's character break iterator, reused per thread.
 * When ICU cannot load its rules or open the text, it falls back to code-point boundaries. count
 * and both prefix variants see only the byte offsets that boundaries visits. collapsedWhitespace
 * instead walks code points directly, after repairing invalid UTF-8.
 */
#include "harness/core/graphemes.hpp"

#include "harness/core/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace wayloft::graphemes {
namespace {

// Visits the byte offset after each character until `visit` answers false.
template <class Visit>
void boundaries(std::string_view utf8, Visit visit) {
    // Loading the rules is costly; one iterator per thread is reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed load leaves the iterator null for the rest of the thread, so every later call
        // goes straight to the fallback.
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (iterator && U_SUCCESS(status)) {
        iterator->setText(text, status);
        if (U_SUCCESS(status)) {
            for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next())
                if (!visit(static_cast<std::size_t>(at))) break;
            utext_close(text);
            return;
        }
    }
    if (text) utext_close(text);
    // Without ICU's rules, code points stand in for characters.
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // On an invalid sequence U8_NEXT still advances, so a broken byte counts as one character
        // rather than stalling the loop.
        U8_NEXT(bytes, i, length, c);
        if (!visit(static_cast<std::size_t>(i))) return;
    }
}

}  // namespace

std::size_t count(std::string_view utf8, std::size_t limit) {
    std::size_t n = 0;
    // The walk stops at the boundary that takes n past limit, so the result is at most limit + 1:
    // "abc" with limit 1 returns 2.
    boundaries(utf8, [&](std::size_t) { return ++n <= limit; });
    return n;
}

std::string prefix(std::string_view utf8, std::size_t maximum) {
    if (maximum == 0) return {};
    if (utf8.size() <= maximum) {
        // Every character takes at least one byte.
        return std::string(utf8);
    }
    std::size_t n = 0, end = utf8.size();
    boundaries(utf8, [&](std::size_t at) {
        // The boundary visited when n reaches maximum ends the cut: maximum 2 on "héllo" stops
        // after "é", at byte 3.
        if (++n < maximum) return true;
        end = at;
        return false;
    });
    return std::string(utf8.substr(0, end));
}

std::string prefix(std::string_view utf8, std::size_t maximum, std::size_t maximumBytes,
                   std::size_t (*measure)(std::string_view)) {
    const auto bytesOf = [&](std::string_view piece) { return measure ? measure(piece) : piece.size(); };
    if (maximum == 0) return {};
    if (utf8.size() <= maximum && bytesOf(utf8) <= maximumBytes) return std::string(utf8);
    std::size_t n = 0, end = 0, used = 0;
    boundaries(utf8, [&](std::size_t at) {
        // Each character is measured on its own and summed. A character that would pass
        // maximumBytes stops the walk before `end` moves past it, so the cut holds whole
        // characters only.
        used += bytesOf(utf8.substr(end, at - end));
        if (used > maximumBytes) return false;
        end = at;
        return ++n < maximum;
    });
    return std::string(utf8.substr(0, end));
}

std::string collapsedWhitespace(std::string_view utf8) {
    std::string valid = unicode::isValidUTF8(utf8) ? std::string(utf8) : unicode::repairedUTF8(utf8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
    const auto length = static_cast<int32_t>(valid.size());
    std::string out;
    bool pendingBlank = false;
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Whitespace only marks a blank as pending, and only once something was written, so
        // leading runs vanish. A trailing run vanishes because a pending blank is written only
        // before the next non-space character.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) out += ' ';
        pendingBlank = false;
        out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace wayloft::graphemes
