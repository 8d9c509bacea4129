#include "core/records/log_reader.hpp"

#include "core/format/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace corvane::LogReader {
namespace {

struct Rule {
    const char* pattern;
    const char* replacement;
};

// Case-insensitive so that a credential is never shown whatever its spelling.
constexpr Rule rules[] = {
    {"(?i)bearer[ \\t]+[^\\s\"]+", "Bearer [REDACTED]"},
    {"(?i)api_key=[^ &\"]+", "api_key=[REDACTED]"},
    {"(?i)authorization:[ \\t]*[^\\r\\n]+", "Authorization: [REDACTED]"},
    {"(?i)x-api-key:[ \\t]*[^\\r\\n]+", "x-api-key: [REDACTED]"},
    // A JSON member keeps its name; the whole string value goes, escaped quotes included.
    {"(?i)(\"(?:x-)?api[-_]?key\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\"", "$1\"[REDACTED]\""},
};

struct CompiledRules {
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
    CompiledRules() {
        for (const auto& rule : rules) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern), parseError, status));
            // A rule that fails to compile is skipped (with these fixed patterns it does not).
            patterns.push_back(U_SUCCESS(status) ? std::move(pattern) : nullptr);
        }
    }
};

const CompiledRules& compiledRules() {
    static const CompiledRules compiled;
    return compiled;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The log opened for reading with its attributes; false for anything that is not a regular
// file of this user (a link is never followed, a FIFO never waited on).
bool openLog(const std::filesystem::path& url, Descriptor& file, struct stat& info) {
    file.fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file.fd < 0) return false;
    return ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// The end of the log, or nothing when it cannot be read safely.
std::optional<std::string> readLogEnd(const std::filesystem::path& url) {
    Descriptor file;
    struct stat info {};
    if (!openLog(url, file, info)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t start = size > maximumReadBytes ? size - maximumReadBytes : 0;
    std::string contents;
    contents.resize(size - start);
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::pread(file.fd, contents.data() + filled, contents.size() - filled,
                                    static_cast<off_t>(start + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    if (start > 0) {
        // The first line was cut by the read limit: drop it.
        const auto newline = contents.find('\n');
        contents.erase(0, newline == std::string::npos ? contents.size() : newline + 1);
    }
    return contents;
}

}  // namespace

const std::filesystem::path& defaultLogURL() {
    static const std::filesystem::path url("/tmp/corvane_builtin_proxy.log");
    return url;
}

std::optional<dates::TimePoint> lastModified(const std::filesystem::path& url) {
    Descriptor file;
    struct stat info {};
    if (!openLog(url, file, info)) return std::nullopt;
    const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) +
                            std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    return dates::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch));
}

std::string redact(const std::string& line) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    const auto& compiled = compiledRules();
    for (std::size_t i = 0; i < compiled.patterns.size(); ++i) {
        if (!compiled.patterns[i]) continue;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled.patterns[i]->matcher(text, status));
        if (U_FAILURE(status)) continue;
        // "$1" keeps a rule's first group; no replacement has any other "$" or "\\".
        icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8(rules[i].replacement), status);
        if (U_SUCCESS(status)) text = replaced;
    }
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::vector<std::string> tail(const std::filesystem::path& url, std::int64_t lines, bool redactLines) {
    if (lines < 1) return {};
    const auto contents = readLogEnd(url);
    if (!contents || !text::isValidUtf8(*contents)) return {};

    std::vector<std::string_view> all;
    std::string_view rest(*contents);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const auto line = rest.substr(0, newline);
        if (!line.empty()) all.push_back(line);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    const std::size_t keep = std::min<std::size_t>(all.size(), static_cast<std::uint64_t>(lines));
    std::vector<std::string> result;
    result.reserve(keep);
    for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
        std::string line(all[i]);
        result.push_back(redactLines ? redact(line) : std::move(line));
    }
    return result;
}

}  // namespace corvane::LogReader
