/*
 * Provides text helpers over UTF-8: trimming by code-point class, counting and cutting grapheme
 * clusters, NFC normalisation, and byte-level validation and repair. Grapheme walks share one
 * thread-local ICU break iterator and step by code points when ICU cannot build it. Ill-formed
 * bytes are replaced with U+FFFD by repair, while trimming stops at them and control checks skip
 * them. The remaining helpers compare, test or lower-case plain ASCII byte by byte.
 */
#include "core/format/text.hpp"

#include "core/format/utf8.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace corvane::text {

namespace {

// Returns true for empty text. It lets characterCount skip ICU when every byte is below 0x80.
bool isAscii(std::string_view bytes) {
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Walks grapheme-cluster boundaries of UTF-8 text; `visit(offset)` gets each boundary after
// the start and returns false to stop. Ill-formed bytes count as U+FFFD.
template <typename Visit>
void graphemeBoundaries(std::string_view utf8, Visit visit) {
    // Creating a break iterator loads rules; one per thread is reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed creation leaves the iterator null for the rest of the thread, so every later
        // call takes the code-point fallback.
        return U_SUCCESS(status) ? std::move(created) : nullptr;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (!iterator || U_FAILURE(status)) {
        if (text) utext_close(text);
        // Without ICU's rules, fall back to code points.
        for (std::size_t i = 0; i < utf8.size();) {
            std::size_t run = 1;
            const std::size_t n = utf8::sequenceLength(utf8, i, &run);
            // An ill-formed run advances by its maximal ill-formed length, so the boundaries match
            // where repairUtf8 would place one U+FFFD each.
            i += n ? n : run;
            if (!visit(i)) return;
        }
        return;
    }
    iterator->setText(text, status);
    if (U_SUCCESS(status)) {
        // Boundaries are byte offsets into the UTF-8 text, starting after offset 0; the last one
        // is the end of the text.
        for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next())
            if (!visit(static_cast<std::size_t>(boundary))) break;
    }
    // The iterator keeps its own shallow clone; it is re-pointed before its next use.
    utext_close(text);
}

}  // namespace

namespace {

// The text without the leading and trailing code points for which `trim` holds.
template <typename Trim>
std::string_view trimmedBy(std::string_view utf8, Trim trim) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        // U8_NEXT gives a negative code point for an ill-formed sequence, and trimming stops
        // there, so broken bytes are never cut away.
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !trim(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // The backward walk never passes start. Text that is all white space therefore leaves
        // start at length and yields an empty view without a second scan.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !trim(c)) break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::string_view trimmedView(std::string_view utf8) {
    return trimmedBy(utf8, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string trimmed(std::string_view utf8) { return std::string(trimmedView(utf8)); }

std::string trimmedSpaces(std::string_view utf8) {
    // Unicode Zs holds ordinary and no-break spaces but not line or paragraph separators, so "\n"
    // and U+2028 stay at either end. Tab is added by hand because it is a control character, not
    // Zs.
    return std::string(trimmedBy(utf8, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }));
}

bool isBlank(std::string_view utf8) { return trimmed(utf8).empty(); }

std::size_t characterCount(std::string_view utf8) {
    if (isAscii(utf8)) {
        // In ASCII only "\r\n" joins two bytes into one character.
        std::size_t count = utf8.size();
        for (std::size_t i = 1; i < utf8.size(); ++i)
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
        return count;
    }
    std::size_t count = 0;
    // Each boundary after the start closes one cluster, so counting boundaries counts clusters.
    graphemeBoundaries(utf8, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    if (count == 0) return {};
    std::size_t end = utf8.size();
    std::size_t seen = 0;
    graphemeBoundaries(utf8, [&](std::size_t boundary) {
        // The count-th boundary ends the count-th cluster. If the text has fewer clusters, the
        // walk runs out and end stays at the full size.
        if (++seen < count) return true;
        end = boundary;
        return false;
    });
    return std::string(utf8.substr(0, end));
}

std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // When ICU cannot supply NFC, the text still comes back as well-formed UTF-8, only not
    // normalised.
    if (U_FAILURE(status)) return repairUtf8(utf8);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return repairUtf8(utf8);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool isValidUtf8(std::string_view bytes) { return utf8::isValid(bytes); }

std::string_view utf8PrefixBytes(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    std::size_t end = maxBytes;
    // Back up over continuation bytes (at most three) so the cut lands before a sequence's lead byte.
    for (int steps = 0; end > 0 && steps < 4 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80; ++steps) --end;
    if ((static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) end = maxBytes;  // not UTF-8 here anyway
    return utf8.substr(0, end);
}

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run = 1;
        const std::size_t n = utf8::sequenceLength(bytes, i, &run);
        if (n) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            // This is U+FFFD in UTF-8. One replaces each maximal ill-formed run, so E2 82 followed
            // by "A" becomes a single replacement and then "A".
            out += "\xEF\xBF\xBD";
            i += run;
        }
    }
    return out;
}

std::string lowercasedAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool containsControlCharacters(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // C0 controls, DEL and the C1 range 0x80 to 0x9F count. Ill-formed sequences give a
        // negative code point and are passed over.
        if (c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return true;
    }
    return false;
}

// Taking substr from position 0 only clamps the length, so a prefix longer than the text compares
// unequal instead of throwing.
bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only A to Z are folded, so any other byte, non-ASCII included, must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace corvane::text
