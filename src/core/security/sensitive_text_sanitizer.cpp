#include "core/security/sensitive_text_sanitizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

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

std::string sanitize(std::string_view text, int maxCharacters) {
    std::string oneLine(text);
    for (char& c : oneLine) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::string result = corvane::text::trimmed(masked(oneLine));
    if (maxCharacters >= 0 && corvane::text::characterCount(result) > static_cast<std::size_t>(maxCharacters)) {
        return corvane::text::prefixCharacters(result, static_cast<std::size_t>(maxCharacters)) + "...";
    }
    return result;
}

}  // namespace corvane::SensitiveTextSanitizer
