#include "core/security/sensitive_text_sanitizer.hpp"

#include <algorithm>
#include <vector>

#include "core/config/upstream_provider.hpp"
#include "core/format/text.hpp"
#include "core/secrets/secret_key.hpp"

// Both passes read each byte a bounded number of times: a log line of many megabytes, or one
// built to be hostile, costs time in proportion to its length.
namespace corvane::SensitiveTextSanitizer {
namespace {

constexpr auto npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isNameCharacter(char c) { return isAlphanumeric(c) || c == '-' || c == '_'; }
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `lowerWord` stands at `at`, in any letter case.
bool standsAt(std::string_view text, std::size_t at, std::string_view lowerWord) {
    if (at > text.size() || text.size() - at < lowerWord.size()) return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i)
        if (lowered(text[at + i]) != lowerWord[i]) return false;
    return true;
}

bool endsWith(std::string_view text, std::size_t end, std::string_view lowerWord) {
    return end >= lowerWord.size() && standsAt(text, end - lowerWord.size(), lowerWord);
}

// ---- URL passwords

// Where a URL ends for sure, whatever it holds.
bool endsURL(char c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '\r' || c == '\n'; }

bool isPort(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct UserInfo {
    std::size_t at = npos;  // the "@" that ends it
    std::size_t wordEnd;    // where the URL's word ends
};

// The user-info of the URL whose authority begins at `start`.
UserInfo userInfo(std::string_view text, std::size_t start) {
    // The URL as one word: the last "@" in it, whatever "/", "?" or "#" the password holds.
    std::size_t word = start;
    while (word < text.size() && !isSpace(text[word]) && !endsURL(text[word])) ++word;
    const auto url = text.substr(start, word - start);
    if (const auto at = url.rfind('@'); at != npos) return {start + at, word};
    // "user:" followed by something that is no port: a password with white space in it, which
    // runs on to the last "@" before the line, a quote or the next URL ends.
    if (url.empty() || url.front() == '[') return {npos, word};
    const auto colon = url.find(':');
    if (colon == npos) return {npos, word};
    const auto afterColon = url.substr(colon + 1);
    if (afterColon.empty() || isPort(afterColon.substr(0, afterColon.find_first_of("/?#")))) return {npos, word};
    const std::size_t nextURL = std::min(text.size(), text.find("://", word));
    std::size_t limit = word;
    while (limit < nextURL && !endsURL(text[limit])) ++limit;
    const auto at = text.substr(word, limit - word).rfind('@');
    return {at == npos ? npos : word + at, word};
}

std::string maskURLPasswords(std::string_view text, std::string_view marker) {
    std::string result;
    std::size_t copied = 0;
    std::size_t from = 0;
    for (auto scheme = text.find("://", from); scheme != npos; scheme = text.find("://", from)) {
        const std::size_t start = scheme + 3;
        const auto found = userInfo(text, start);
        // A URL without a password: another "://" in the same word finds none either.
        from = found.wordEnd > start ? found.wordEnd : start;
        if (found.at == npos) continue;
        const auto colon = text.substr(start, found.at - start).find(':');
        from = std::max(from, found.at);
        if (colon == npos) continue;  // a user name alone
        result.append(text.substr(copied, start + colon + 1 - copied));
        result.append(marker);
        copied = found.at;
    }
    result.append(text.substr(copied));
    return result;
}

// ---- Named credentials

// Lower-case names of keys the system stores or sends: each provider's key variable (they read
// as "api key" today; a provider added later may not), the local credential's, the log key's and
// the one written into Xcode's settings.
const std::vector<std::string>& namedKeys() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        const auto add = [&](std::string_view name) {
            std::string lower(name);
            std::transform(lower.begin(), lower.end(), lower.begin(), lowered);
            all.push_back(std::move(lower));
        };
        for (const auto provider : UpstreamProvider::allCases())
            if (const auto name = provider.secretKey()) add(*name);
        add(SecretKey::masterKey);
        add(SecretKey::inputOutputLoggingKey);
        add("ANTHROPIC_AUTH_TOKEN");
        return all;
    }();
    return names;
}

enum class Credential { none, key, authorization, bearer };

struct Name {
    Credential kind = Credential::none;
    std::size_t start = 0;  // of the name itself, "api key" included
};

// What the run of name characters [start, end) names.
Name nameOf(std::string_view text, std::size_t start, std::size_t end) {
    const auto word = text.substr(start, end - start);
    if (word.size() == 6 && standsAt(word, 0, "bearer")) return {Credential::bearer, start};
    if (endsWith(word, word.size(), "authorization")) return {Credential::authorization, start};
    for (const std::string_view apiKey : {"api-key", "api_key", "apikey"})
        if (endsWith(word, word.size(), apiKey)) return {Credential::key, start};
    if (word.size() == 3 && endsWith(text, end, "api key")) return {Credential::key, end - 7};
    for (const auto& name : namedKeys())
        if (endsWith(word, word.size(), name)) return {Credential::key, start};
    return {};
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// The end of the JSON string that opens at `at`, or npos.
std::size_t jsonStringEnd(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') return npos;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return npos;
}

struct Span {
    std::size_t from = npos;
    std::size_t to = npos;
    bool quoted = false;  // a whole JSON string (or strings), shown as one quoted marker
};

// `"name": "value"` or `"name": ["value", ...]`: the strings, whole.
Span jsonValue(std::string_view text, const Name& name, std::size_t end) {
    if (name.start == 0 || text[name.start - 1] != '"' || end >= text.size() || text[end] != '"') return {};
    std::size_t at = skipSpace(text, end + 1);
    if (at >= text.size() || text[at] != ':') return {};
    at = skipSpace(text, at + 1);
    const bool array = at < text.size() && text[at] == '[';
    if (array) at = skipSpace(text, at + 1);
    const std::size_t from = at;
    std::size_t to = jsonStringEnd(text, at);
    if (to == npos) return {};
    while (array) {
        const std::size_t comma = skipSpace(text, to);
        if (comma >= text.size() || text[comma] != ',') break;
        const std::size_t next = jsonStringEnd(text, skipSpace(text, comma + 1));
        if (next == npos) break;
        to = next;
    }
    return {from, to, true};
}

// `name: value`, `name=value`, `name": "value`, `name: ["value`: the value alone. An
// authorization value runs to the end of the line (a scheme and its credentials).
Span assignedValue(std::string_view text, const Name& name, std::size_t end) {
    std::size_t at = end;
    if (at < text.size() && text[at] == '\\') ++at;
    if (at < text.size() && text[at] == '"') ++at;
    at = skipSpace(text, at);
    if (at >= text.size() || (text[at] != ':' && text[at] != '=')) return {};
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == '[') at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"') ++at;
    if (at < text.size() && (text[at] == '"' || (text[at] == '\'' && name.kind == Credential::key))) ++at;
    std::size_t to = at;
    if (name.kind == Credential::authorization) {
        while (to < text.size() && text[to] != '\r' && text[to] != '\n' && text[to] != '"' && text[to] != '\\') ++to;
    } else {
        constexpr std::string_view stops = ",;&\"'\\";
        while (to < text.size() && !isSpace(text[to]) && stops.find(text[to]) == npos) ++to;
    }
    return to > at ? Span{at, to} : Span{};
}

// "Bearer <token>"; "a bearer token" is prose (our own hints say it), not a credential.
Span bearerToken(std::string_view text, std::size_t end) {
    if (end >= text.size() || !isSpace(text[end])) return {};
    const std::size_t at = skipSpace(text, end);
    std::size_t to = at;
    constexpr std::string_view stops = ",;\"'\\";
    while (to < text.size() && !isSpace(text[to]) && stops.find(text[to]) == npos) ++to;
    for (const std::string_view prose : {"tokens", "token"})
        if (standsAt(text, at, prose) && (at + prose.size() == text.size() || !isAlphanumeric(text[at + prose.size()])))
            return {};
    return to > at ? Span{at, to} : Span{};
}

std::string maskCredentials(std::string_view text, std::string_view marker) {
    std::string result;
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!isNameCharacter(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && isNameCharacter(text[end])) ++end;
        const Name name = nameOf(text, at, end);
        at = end;
        if (name.kind == Credential::none || name.start < copied) continue;
        Span value;
        if (name.kind == Credential::bearer) value = bearerToken(text, end);
        else if (value = jsonValue(text, name, end); value.from == npos) value = assignedValue(text, name, end);
        if (value.from == npos) continue;
        result.append(text.substr(copied, value.from - copied));
        if (value.quoted) result.append("\"").append(marker).append("\"");
        else result.append(marker);
        copied = at = value.to;
    }
    result.append(text.substr(copied));
    return result;
}

}  // namespace

std::string mask(std::string_view text, std::string_view marker) {
    return maskCredentials(maskURLPasswords(text, marker), marker);
}

std::string sanitize(std::string_view text, int maxCharacters) {
    std::string oneLine = text::repairUtf8(text);
    for (char& c : oneLine) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::string result = corvane::text::trimmed(mask(oneLine));
    if (maxCharacters >= 0 && corvane::text::characterCount(result) > static_cast<std::size_t>(maxCharacters)) {
        return corvane::text::prefixCharacters(result, static_cast<std::size_t>(maxCharacters)) + "...";
    }
    return result;
}

}  // namespace corvane::SensitiveTextSanitizer
