/*
 * A table of requests, each checked against LocalRequestAdmissionPolicy::rejection with its
 * method, target, headers and listener port. The expected result is either a rejection holding a
 * status and a message, or nullopt for an admitted request. The rows cover, in order, the target
 * form, the count of Host headers, whether Host names this loopback listener, the headers that
 * mark a browser request, and the JSON content type required for inference.
 */
#include "core/engine/local_request_admission.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvane;
using Rejection = LocalRequestAdmissionPolicy::Rejection;

// The listener port is 0 in the rows where no port is fixed.
struct Case {
    std::string label;
    std::string method;
    std::string target;
    std::vector<LocalHTTPHeaderField> headers;
    std::uint16_t port;
    std::optional<Rejection> expected;
};

// Each rejection is compared whole by EXPECT_EQ on the optional, so both the status and the
// message text must match.
const Rejection badTarget{400, "Unsupported request target"};
const Rejection hostCount{400, "Exactly one Host header is required"};
const Rejection foreignHost{403, "Host is not this loopback listener"};
const Rejection browser{403, "Browser-origin requests are not allowed"};
const Rejection notJSON{415, "Inference requests require application/json"};

std::vector<LocalHTTPHeaderField> host(const std::string& value) { return {{"Host", value}}; }

// Only origin-form targets pass: an absolute URL, "*" and a leading "//" are all refused. Host
// headers are counted case-insensitively, so "Host" plus "host" counts as two.
TEST(LocalRequestAdmission, AppliesTheRulesInOrder) {
    corvane::testing::TempHome home;
    const std::vector<LocalHTTPHeaderField> json = {{"Host", "localhost:4000"}, {"Content-Type", "application/json"}};
    // Host must be localhost (in any case), 127.x.x.x in plain dotted form, or [::1], after
    // trimming padding, with the listener's port written in plain decimal. Leading zeros, signs, a
    // trailing dot, an octet over 255 and the long IPv6 form all fail. When the port is unfixed,
    // any port except 0 passes. Any Origin header, even an empty one, and sec-fetch-site mark a
    // browser request, while other Sec-Fetch headers do not.
    std::vector<Case> cases = {
        {"absolute target", "GET", "http://localhost:4000/v1/models", host("localhost:4000"), 4000, badTarget},
        {"asterisk target", "OPTIONS", "*", {}, 4000, badTarget},
        {"double slash", "GET", "//v1/models", {}, 4000, badTarget},
        {"no host", "GET", "/v1/models", {}, 4000, hostCount},
        {"two hosts", "GET", "/v1/models", {{"Host", "localhost:4000"}, {"host", "localhost:4000"}}, 4000, hostCount},
        {"localhost", "GET", "/v1/models", host("localhost:4000"), 4000, std::nullopt},
        {"upper case", "GET", "/v1/models", host("LOCALHOST:4000"), 4000, std::nullopt},
        {"127.0.0.1", "GET", "/v1/models", host("127.0.0.1:4000"), 4000, std::nullopt},
        {"127.1.2.3", "GET", "/v1/models", host("127.1.2.3:4000"), 4000, std::nullopt},
        {"ipv6", "GET", "/v1/models", host("[::1]:4000"), 4000, std::nullopt},
        {"padded value", "GET", "/v1/models", host("  localhost:4000 "), 4000, std::nullopt},
        {"no port", "GET", "/v1/models", host("localhost"), 4000, foreignHost},
        {"other port", "GET", "/v1/models", host("localhost:4001"), 4000, foreignHost},
        {"leading zero port", "GET", "/v1/models", host("localhost:04000"), 4000, foreignHost},
        {"signed port", "GET", "/v1/models", host("localhost:+4000"), 4000, foreignHost},
        {"port zero", "GET", "/v1/models", host("127.0.0.1:0"), 4000, foreignHost},
        {"leading zero octet", "GET", "/v1/models", host("127.0.0.01:4000"), 4000, foreignHost},
        {"private address", "GET", "/v1/models", host("10.0.0.1:4000"), 4000, foreignHost},
        {"long ipv6", "GET", "/v1/models", host("[0:0:0:0:0:0:0:1]:4000"), 4000, foreignHost},
        {"public name", "GET", "/v1/models", host("example.com:4000"), 4000, foreignHost},
        {"trailing dot", "GET", "/v1/models", host("localhost.:4000"), 4000, foreignHost},
        {"octet over 255", "GET", "/v1/models", host("127.0.0.256:4000"), 4000, foreignHost},
        {"any port when unfixed", "GET", "/v1/models", host("localhost:55123"), 0, std::nullopt},
        {"port zero when unfixed", "GET", "/v1/models", host("localhost:0"), 0, foreignHost},
        {"empty origin", "GET", "/v1/models", {{"Host", "localhost:4000"}, {"Origin", ""}}, 4000, browser},
        {"sec fetch site", "POST", "/v1/messages",
         {{"Host", "localhost:4000"}, {"sec-fetch-site", "same-origin"}, {"Content-Type", "application/json"}}, 4000,
         browser},
        {"other sec fetch headers pass", "GET", "/v1/models",
         {{"Host", "localhost:4000"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, 4000, std::nullopt},
        {"json with charset", "POST", "/v1/messages",
         {{"Host", "localhost:4000"}, {"Content-Type", "application/json; charset=utf-8"}}, 4000, std::nullopt},
        {"json in capitals", "POST", "/v1/chat/completions",
         {{"Host", "localhost:4000"}, {"Content-Type", "Application/JSON"}}, 4000, std::nullopt},
        {"text plain", "POST", "/v1/messages", {{"Host", "localhost:4000"}, {"Content-Type", "text/plain"}}, 4000,
         notJSON},
        {"no content type", "POST", "/chat/completions", host("localhost:4000"), 4000, notJSON},
        {"two content types", "POST", "/v1/messages",
         {{"Host", "localhost:4000"}, {"Content-Type", "application/json"}, {"Content-Type", "application/json"}},
         4000, notJSON},
        {"query ignored", "POST", "/v1/chat/completions?x=1", host("localhost:4000"), 4000, notJSON},
        {"lower-case method", "post", "/v1/chat/completions", host("localhost:4000"), 4000, notJSON},
        {"models post is no inference", "POST", "/v1/models", host("localhost:4000"), 4000, std::nullopt},
        {"get chat is no inference", "GET", "/v1/chat/completions", host("localhost:4000"), 4000, std::nullopt},
        {"first failing rule wins", "POST", "/v1/messages", {{"Host", "evil.com:4000"}, {"Origin", "x"}}, 4000,
         foreignHost},
        {"json passes", "POST", "/v1/messages", json, 4000, std::nullopt},
    };
    // The JSON rule applies to POST in any case on the inference paths, with the query ignored.
    // The type may carry parameters and any case, but it must appear exactly once. POST to
    // /v1/models and GET on chat are exempt. When several rules fail, the earliest one in order is
    // reported.
    for (const auto& c : cases) {
        EXPECT_EQ(LocalRequestAdmissionPolicy::rejection(c.method, c.target, c.headers, c.port), c.expected)
            << c.label;
    }
}

}  // namespace
