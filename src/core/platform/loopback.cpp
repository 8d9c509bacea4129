/*
 * Decides by spelling alone whether a host or URL names this machine. isLocalhostHost does the
 * text test, and isLocalhostURL parses with Boost.URL and hands the host to isLocalhostHost, going
 * through a thread_local LastResult keyed by the URL text.
 */
#include "core/platform/loopback.hpp"

#include "core/format/last_result.hpp"

#include <boost/url/parse.hpp>

#include <string>

namespace corvane {
namespace {

bool isDecimalOctet(std::string_view piece) {
    if (piece.empty() || piece.size() > 3) return false;
    // Leading zeros are refused, so "025" fails, while a lone "0" passes.
    if (piece.size() > 1 && piece.front() == '0') return false;
    int value = 0;
    for (char character : piece) {
        if (character < '0' || character > '9') return false;
        value = value * 10 + (character - '0');
    }
    // Three digits still allow 256 to 999, and those are caught here: "256" sums to 256 and fails.
    return value <= 255;
}

}  // namespace

bool isLocalhostHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string lowered(host);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    if (lowered == "localhost" || lowered == "::1" || lowered == "0:0:0:0:0:0:0:1") return true;

    std::string_view rest = lowered;
    std::string_view pieces[4];
    // There must be exactly four pieces: "127.0.1" fails on the missing third dot and
    // "127.0.0.1.5" on the extra fourth one.
    for (int index = 0; index < 4; ++index) {
        const std::size_t dot = rest.find('.');
        if (index < 3) {
            if (dot == std::string_view::npos) return false;
            pieces[index] = rest.substr(0, dot);
            rest.remove_prefix(dot + 1);
        } else {
            if (dot != std::string_view::npos) return false;
            pieces[index] = rest;
        }
    }
    // Only 127/8 counts; "0127" fails here before the octet test runs.
    if (pieces[0] != "127") return false;
    for (std::string_view piece : pieces) {
        if (!isDecimalOctet(piece)) return false;
    }
    return true;
}

bool isLocalhostURL(std::string_view url) {
    thread_local LastResult<bool> last;
    return last.get(url, [&] {
        auto parsed = boost::urls::parse_uri_reference(url);
        if (!parsed || !parsed->has_authority()) return false;
        const std::string host = parsed->host();
        if (host.empty()) return false;
        return isLocalhostHost(host);
    });
}

}  // namespace corvane
