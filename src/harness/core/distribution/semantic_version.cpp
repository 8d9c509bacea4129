/*
 * Parses release version texts of the form MAJOR.MINOR.PATCH, with an optional "-" pre-release
 * part and an optional "+" build part, and compares them. parse splits the text at the first "+"
 * and the first "-", then checks each dot-separated piece with the helpers above. It stores the
 * three core numbers, the pre-release identifiers (each an ASCII integer or a text with its NFC
 * form), the raw text and the NFC form of that text. Equality uses the NFC raw text first, so the
 * build part counts there; operator< looks only at the core numbers and the pre-release
 * identifiers. canonicalComposition supplies every NFC form and is exported for other callers.
 */
#include "harness/core/distribution/semantic_version.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <memory>
#include <limits>

namespace wayloft {
namespace {

// Empty pieces are kept so callers can reject them: "1..2" gives "1", "", "2", and an empty text
// gives a single empty piece.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

// The scalars of valid UTF-8; nothing for invalid bytes.
std::optional<std::vector<UChar32>> scalars(std::string_view text) {
    std::vector<UChar32> result;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past one sequence and yields a negative c for an ill-formed one, which
        // makes the whole text yield nothing.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return std::nullopt;
        result.push_back(c);
    }
    return result;
}

// Any letter, mark or number general category.
constexpr std::uint32_t kIdentifierCategories = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;

// Letters, marks, numbers or "-". Build identifiers may begin with "0"; pre-release pieces
// made only of number characters may not, unless the piece is "0".
bool isIdentifier(std::string_view piece, bool allowNumericLeadingZero) {
    if (piece.empty()) return false;
    auto decoded = scalars(piece);
    if (!decoded) return false;
    // Stays true only when every scalar is in a number category, non-ASCII digits included; a "-"
    // makes the piece non-numeric.
    bool numericLooking = true;
    for (UChar32 c : *decoded) {
        if (c != '-' && (U_GET_GC_MASK(c) & kIdentifierCategories) == 0) return false;
        if ((U_GET_GC_MASK(c) & U_GC_N_MASK) == 0) numericLooking = false;
    }
    // Only the first byte is checked, so "007" fails, "0" passes, and "0a" passes because it is
    // not all numbers.
    if (!allowNumericLeadingZero && numericLooking && piece != "0" && piece.front() == '0') return false;
    return true;
}

// An empty piece gives true here, but parse only calls this after isIdentifier has rejected empty
// pieces.
bool isNumericLooking(std::string_view piece) {
    auto decoded = scalars(piece);
    if (!decoded) return false;
    for (UChar32 c : *decoded)
        if ((U_GET_GC_MASK(c) & U_GC_N_MASK) == 0) return false;
    return true;
}

std::optional<std::int64_t> asciiInteger(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Only ASCII digits get this far; from_chars reports a value above the int64 range as an
    // error, so "9223372036854775808" yields nothing.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

namespace distribution {

std::string canonicalComposition(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // When no NFC instance is available, or the text is invalid UTF-8, the text comes back byte
    // for byte, so callers always get a string to compare.
    if (U_FAILURE(status) || !scalars(text)) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

}  // namespace distribution

std::optional<WayloftSemanticVersion> WayloftSemanticVersion::parse(std::string_view text) {
    // Only the first "+" splits the text; any later "+" lands inside a build piece and fails the
    // identifier check.
    const std::size_t plus = text.find('+');
    const std::string_view versionPart = text.substr(0, plus);
    if (versionPart.empty()) return std::nullopt;
    if (plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        // A trailing "+" is rejected, and so is an empty build piece, as in "1.0.0+a..b".
        if (build.empty()) return std::nullopt;
        for (auto piece : splitKeepingEmpty(build, '.'))
            if (!isIdentifier(piece, true)) return std::nullopt;
    }

    // Only the first "-" separates core from pre-release, so "1.2.3-rc-1" has the single
    // pre-release identifier "rc-1".
    const std::size_t dash = versionPart.find('-');
    const std::string_view corePart = versionPart.substr(0, dash);
    if (corePart.empty()) return std::nullopt;

    WayloftSemanticVersion version;
    auto corePieces = splitKeepingEmpty(corePart, '.');
    if (corePieces.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        std::string_view piece = corePieces[i];
        // Core numbers may not have leading zeros: "01" fails and "0" passes. asciiInteger then
        // rejects signs, non-ASCII digits and values above the int64 range.
        if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
        auto value = asciiInteger(piece);
        if (!value) return std::nullopt;
        version.core_[i] = *value;
    }

    if (dash != std::string_view::npos) {
        const std::string_view prerelease = versionPart.substr(dash + 1);
        if (prerelease.empty()) return std::nullopt;
        std::vector<Identifier> identifiers;
        for (auto piece : splitKeepingEmpty(prerelease, '.')) {
            if (!isIdentifier(piece, false)) return std::nullopt;
            std::optional<std::int64_t> number;
            // A numeric-looking piece becomes an integer only if it is ASCII and fits int64.
            // Unicode digits or "99999999999999999999" stay text and are compared as text.
            if (isNumericLooking(piece)) number = asciiInteger(piece);
            if (number) identifiers.emplace_back(*number);
            else identifiers.emplace_back(Text{std::string(piece), distribution::canonicalComposition(piece)});
        }
        version.prerelease_ = std::move(identifiers);
    }
    // For example, "1.2.3-rc.1+b.5" yields core 1, 2, 3 and the pre-release text "rc" then the
    // number 1. The whole text, build part included, is kept for equality.
    version.rawValue_ = std::string(text);
    version.canonicalRaw_ = distribution::canonicalComposition(text);
    return version;
}

bool operator==(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b) {
    // Equal NFC raw texts already differ only in composition, so comparing the core and the
    // identifiers adds a structural check on top of the text.
    if (a.canonicalRaw_ != b.canonicalRaw_ || a.core_ != b.core_) return false;
    if (a.prerelease_.has_value() != b.prerelease_.has_value()) return false;
    if (!a.prerelease_) return true;
    if (a.prerelease_->size() != b.prerelease_->size()) return false;
    for (std::size_t i = 0; i < a.prerelease_->size(); ++i) {
        const auto& x = (*a.prerelease_)[i];
        const auto& y = (*b.prerelease_)[i];
        // A number and a text at the same position are unequal.
        if (x.index() != y.index()) return false;
        if (const auto* n = std::get_if<std::int64_t>(&x)) {
            if (*n != std::get<std::int64_t>(y)) return false;
        } else if (std::get<WayloftSemanticVersion::Text>(x).canonical !=
                   std::get<WayloftSemanticVersion::Text>(y).canonical) {
            return false;
        }
    }
    return true;
}

bool operator<(const WayloftSemanticVersion& a, const WayloftSemanticVersion& b) {
    // The array comparison looks at major first, then minor, then patch: 1.10.0 is greater than
    // 1.9.9 because 10 > 9.
    if (a.core_ != b.core_) return a.core_ < b.core_;
    // A version without pre-release is never less than one with the same core, so 1.0.0-alpha <
    // 1.0.0.
    if (!a.prerelease_) return false;
    if (!b.prerelease_) return true;
    const auto& left = *a.prerelease_;
    const auto& right = *b.prerelease_;
    const std::size_t shared = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const auto* leftNumber = std::get_if<std::int64_t>(&left[i]);
        const auto* rightNumber = std::get_if<std::int64_t>(&right[i]);
        if (leftNumber && rightNumber) {
            if (*leftNumber != *rightNumber) return *leftNumber < *rightNumber;
            continue;
        }
        if (leftNumber || rightNumber) return leftNumber != nullptr;  // numbers sort first
        // UTF-8 byte order is scalar order.
        const auto& x = std::get<WayloftSemanticVersion::Text>(left[i]).canonical;
        const auto& y = std::get<WayloftSemanticVersion::Text>(right[i]).canonical;
        if (x != y) return x < y;
    }
    // When all shared identifiers match, the shorter list is smaller: 1.0.0-a < 1.0.0-a.1.
    return left.size() < right.size();
}

// Uses the written form, not NFC, so tests see the text as given: "1.0.0-rc.2" gives "t:rc" and
// "n:2".
std::vector<std::string> WayloftSemanticVersion::describePrerelease() const {
    std::vector<std::string> result;
    if (!prerelease_) return result;
    for (const auto& identifier : *prerelease_) {
        if (const auto* number = std::get_if<std::int64_t>(&identifier)) result.push_back("n:" + std::to_string(*number));
        else result.push_back("t:" + std::get<Text>(identifier).written);
    }
    return result;
}

}  // namespace wayloft
