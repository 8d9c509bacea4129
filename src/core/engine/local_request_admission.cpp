/*
 * Decides whether a request may go on before anything else sees it: `rejection` returns a status
 * and message for the first rule broken, or no value when the request is admitted. It checks, in
 * order, the request target, a single Host naming this loopback listener, the absence of
 * browser-origin headers, and, for the three inference paths only, a single JSON Content-Type.
 * Header names compare without regard to ASCII case, and values are trimmed before any test. None
 * of the helpers keeps state.
 */
#include "core/engine/local_request_admission.hpp"

#include "core/format/text.hpp"

#include <charconv>

namespace corvane::LocalRequestAdmissionPolicy {
namespace {

// All six ASCII whitespace characters count, so a value padded with tabs or line breaks still
// compares equal once trimmed.
bool isHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isHeaderSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isHeaderSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool namesEqual(std::string_view a, std::string_view b) { return text::equalsIgnoringAsciiCase(a, b); }

// Every field with the name is collected, not only the first, so callers can refuse repeated
// headers by counting them.
std::vector<std::string_view> values(std::string_view name, const std::vector<LocalHTTPHeaderField>& headers) {
    std::vector<std::string_view> found;
    for (const auto& field : headers) {
        if (namesEqual(field.name, name)) found.push_back(trimmed(field.value));
    }
    return found;
}

bool hasField(std::string_view name, const std::vector<LocalHTTPHeaderField>& headers) {
    for (const auto& field : headers) {
        if (namesEqual(field.name, name)) return true;
    }
    return false;
}

// Plain decimal in [low, high]: no sign, no leading zero, not empty.
std::optional<unsigned> plainDecimal(std::string_view text, unsigned low, unsigned high) {
    // Five digits are enough for the largest bound, 65535, so longer text is refused before any
    // parsing.
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // "0" alone passes, but "00" and "08" do not, which leaves each number only one accepted
    // spelling.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    unsigned value = 0;
    // By this point every character is a digit and there are at most five, so the parse always
    // succeeds and its result needs no check.
    std::from_chars(text.data(), text.data() + text.size(), value);
    // For example, port "0" parses but fails the low bound of 1, and octet "256" fails the high
    // bound of 255.
    if (value < low || value > high) return std::nullopt;
    return value;
}

bool isAllowedPort(std::string_view candidate, const std::optional<std::string>& expected) {
    if (!plainDecimal(candidate, 1, 65535)) return false;
    // A plain text comparison is enough here because leading zeros were already refused. With no
    // fixed port, any port from 1 to 65535 passes.
    return !expected || candidate == *expected;
}

// Empty pieces are kept: "a::b" gives three pieces, and text without the separator gives one, so
// the count checks catch malformed authorities.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Everything after the first ';' is dropped and the rest lowercased, so "Application/JSON;
// charset=utf-8" yields "application/json".
std::string mediaType(std::string_view value) {
    auto semicolon = value.find(';');
    return lowercased(trimmed(value.substr(0, semicolon)));
}

bool isInferenceRequest(std::string_view method, std::string_view target) {
    if (!namesEqual(method, "POST")) return false;
    // The query is ignored, but the path must match exactly, so "/v1/messages/" is not treated as
    // an inference request.
    auto path = target.substr(0, target.find('?'));
    return path == "/v1/chat/completions" || path == "/chat/completions" || path == "/v1/messages";
}

}  // namespace

bool isAllowedLoopbackAuthority(std::string_view host, std::uint16_t listenerPort) {
    std::string value = lowercased(host);
    std::optional<std::string> expected;
    if (listenerPort != 0) expected = std::to_string(listenerPort);
    std::string_view view = value;
    if (view.rfind("localhost:", 0) == 0) return isAllowedPort(view.substr(10), expected);
    if (view.rfind("[::1]:", 0) == 0) return isAllowedPort(view.substr(6), expected);
    auto pieces = split(view, ':');
    if (pieces.size() != 2 || !isAllowedPort(pieces[1], expected)) return false;
    auto octets = split(pieces[0], '.');
    if (octets.size() != 4 || octets[0] != "127") return false;
    for (auto octet : octets) {
        if (!plainDecimal(octet, 0, 255)) return false;
    }
    return true;
}

std::optional<Rejection> rejection(std::string_view method, std::string_view requestTarget,
                                   const std::vector<LocalHTTPHeaderField>& headers, std::uint16_t listenerPort) {
    // Targets that are empty, do not start with '/', or start with "//" are refused, so only
    // origin-form paths reach the later rules.
    if (requestTarget.empty() || requestTarget.front() != '/' || requestTarget.rfind("//", 0) == 0)
        return Rejection{400, "Unsupported request target"};
    auto hosts = values("Host", headers);
    if (hosts.size() != 1) return Rejection{400, "Exactly one Host header is required"};
    if (!isAllowedLoopbackAuthority(hosts.front(), listenerPort))
        return Rejection{403, "Host is not this loopback listener"};
    // The mere presence of either header refuses the request, whatever its value.
    if (hasField("Origin", headers) || hasField("Sec-Fetch-Site", headers))
        return Rejection{403, "Browser-origin requests are not allowed"};
    // Only inference requests must declare their body; other requests may carry any Content-Type
    // or none.
    if (isInferenceRequest(method, requestTarget)) {
        auto types = values("Content-Type", headers);
        if (types.size() != 1 || mediaType(types.front()) != "application/json")
            return Rejection{415, "Inference requests require application/json"};
    }
    return std::nullopt;
}

}  // namespace corvane::LocalRequestAdmissionPolicy
