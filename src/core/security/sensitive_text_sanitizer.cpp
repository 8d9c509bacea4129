#include "core/security/sensitive_text_sanitizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/format/text.hpp"

namespace corvane::SensitiveTextSanitizer {
namespace {

// Each rule keeps its first group and masks the second.
constexpr std::array<std::string_view, 3> maskingPatterns = {
    R"((?i)(bearer\s+)([^\s,;\"']+))",
    R"((?i)((?:x-)?api[-_ ]?key\s*[:=]\s*[\"]?)([^\s,;\"']+))",
    R"((?i)(authorization\s*[:=]\s*[\"]?)([^\r\n\"]+))",
};

struct CompiledPatterns {
    std::array<std::unique_ptr<icu::RegexPattern>, maskingPatterns.size()> patterns;

    CompiledPatterns() {
        for (std::size_t index = 0; index < maskingPatterns.size(); ++index) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(
                maskingPatterns[index].data(), static_cast<int32_t>(maskingPatterns[index].size())));
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(source, 0, parseError, status));
            // A pattern that fails to compile is skipped rather than failing the caller.
            if (U_SUCCESS(status)) patterns[index] = std::move(pattern);
        }
    }
};

const CompiledPatterns& compiledPatterns() {
    static const CompiledPatterns compiled;
    return compiled;
}

std::string masked(std::string_view text) {
    icu::UnicodeString current =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    static const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8("$1***");
    for (const auto& pattern : compiledPatterns().patterns) {
        if (!pattern) continue;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(current, status));
        if (U_FAILURE(status)) continue;
        icu::UnicodeString replaced = matcher->replaceAll(replacement, status);
        if (U_SUCCESS(status)) current = replaced;
    }
    std::string out;
    current.toUTF8String(out);
    return out;
}

}  // namespace

std::string maskURLPasswords(std::string_view text) {
    std::string result;
    std::size_t copied = 0;
    for (auto scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        // The authority ends where the path, query or fragment begins, or the URL itself ends.
        std::size_t end = text.find_first_of("/?#", start);
        for (std::size_t i = start; i < std::min(end, text.size()); ++i) {
            const char c = text[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>') {
                end = i;
                break;
            }
        }
        const auto authority = text.substr(start, std::min(end, text.size()) - start);
        const auto at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        const auto colon = authority.find(':');
        if (colon == std::string_view::npos || colon > at) continue;
        result.append(text.substr(copied, start + colon + 1 - copied));
        result.append("***");
        copied = start + at;
    }
    result.append(text.substr(copied));
    return result;
}

std::string sanitize(std::string_view text, int maxCharacters) {
    std::string oneLine(text);
    for (char& c : oneLine) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::string result = corvane::text::trimmed(masked(maskURLPasswords(oneLine)));
    if (maxCharacters >= 0 && corvane::text::characterCount(result) > static_cast<std::size_t>(maxCharacters)) {
        return corvane::text::prefixCharacters(result, static_cast<std::size_t>(maxCharacters)) + "...";
    }
    return result;
}

}  // namespace corvane::SensitiveTextSanitizer
