/*
 * Tests for the upstream failure classifier and its report. Raw HTTP status and body, thrown
 * exceptions, bare transport codes and streamed lines are each turned into an
 * UpstreamFailureReport, whose kind, HTTP status and token counts are compared with table rows.
 * Parameterized suites take their rows from StatusBodyCase, ErrorCase and MessageCase, and the F
 * helper builds the expected failures. Later tests check the report's wording: short descriptions,
 * log summaries, thousands grouping, user sentences that change with locality and wait length, and
 * a rewrite specific to the Google provider. The last test checks the failure's JSON round trip
 * and which malformed objects are refused.
 */
#include "core/upstream/upstream_failure.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/config/proxy_configuration.hpp"
#include "core/upstream/upstream_client.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using Kind = UpstreamFailure::Kind;
using std::nullopt;
using Count = std::optional<std::int64_t>;

// Builds an expected failure from a kind and up to three counts; each count left out stays empty,
// so F(Kind::timedOut) is a failure with no status and no token counts.
UpstreamFailure F(Kind kind, Count status = nullopt, Count prompt = nullopt, Count context = nullopt) {
    UpstreamFailure failure;
    failure.kind = kind;
    failure.httpStatus = status;
    failure.promptTokens = prompt;
    failure.contextTokens = context;
    return failure;
}

// One row of the status-and-body table: the HTTP status and raw body given to the classifier, then
// the kind, counts and cleaned provider message it should produce; name becomes the test's suffix
// through the lambda at the end of the instantiation.
struct StatusBodyCase {
    const char* name;
    int status;
    std::string body;
    Kind kind;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> contextTokens;
    std::optional<std::string> message;
};

class ClassifyStatusBody : public ::testing::TestWithParam<StatusBodyCase> {
protected:
    testing::TempHome home;
};

TEST_P(ClassifyStatusBody, FindsKindCountsAndMessage) {
    const auto& c = GetParam();
    auto report = UpstreamFailureClassifier::classify(c.status, c.body);
    EXPECT_EQ(report.failure.kind, c.kind);
    // In every row the status passed to classify comes back in the failure, whatever the body
    // holds.
    EXPECT_EQ(report.failure.httpStatus, c.status);
    EXPECT_EQ(report.failure.promptTokens, c.promptTokens);
    EXPECT_EQ(report.failure.contextTokens, c.contextTokens);
    EXPECT_EQ(report.providerMessage, c.message);
    // When a status is known, the client is handed that same status back rather than a substitute.
    EXPECT_EQ(report.clientStatus(), c.status);
}

// Wraps innermost in depth levels of {"error": ... } and closes them all, so nested(2, "1") gives
// {"error":{"error":1}}; used to probe how far down the classifier looks for a message and how
// deep the parser will go.
std::string nested(int depth, const std::string& innermost) {
    std::string body;
    for (int level = 0; level < depth; ++level) body += "{\"error\":";
    body += innermost;
    body.append(static_cast<std::size_t>(depth), '}');
    return body;
}

// Rows show that n_ctx 4096.9 is cut to 4096 and marks overflow by itself; with no message field
// the whole body becomes the message; plain text is trimmed and blank text gives none; a message
// holding JSON is parsed again; an inner error message beats an outer one unless error is null;
// text around the JSON is skipped; numeric codes and counts written as text are ignored; a Bearer
// credential is masked; a body too deep to parse falls back to raw text cut to 300 characters plus
// "...".
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyStatusBody,
    ::testing::Values(
        StatusBodyCase{"localOverflowWithCounts", 400,
                       R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192,"message":"too long"}})",
                       Kind::contextExceeded, 9000, 8192, "too long"},
        StatusBodyCase{"overflowCodeWithoutCounts", 400,
                       R"({"error":{"code":"context_length_exceeded","message":"maximum context length"}})",
                       Kind::contextExceeded, nullopt, nullopt, "maximum context length"},
        StatusBodyCase{"contextSizeAloneIsOverflow", 400, R"({"error":{"n_ctx":4096.9}})", Kind::contextExceeded,
                       nullopt, 4096, R"({"error":{"n_ctx":4096.9}})"},
        StatusBodyCase{"plainTextBody", 500, "  upstream exploded \n", Kind::providerError, nullopt, nullopt,
                       "upstream exploded"},
        StatusBodyCase{"emptyBody", 503, "   ", Kind::providerError, nullopt, nullopt, nullopt},
        StatusBodyCase{"messageHoldingJSONText", 400,
                       R"({"error":{"message":"{\"error\":{\"message\":\"inner words\"}}"}})", Kind::providerError,
                       nullopt, nullopt, "inner words"},
        StatusBodyCase{"innerMessageWins", 400, R"({"message":"outer","error":{"message":"inner"}})",
                       Kind::providerError, nullopt, nullopt, "inner"},
        StatusBodyCase{"nullErrorKeepsOuter", 400, R"({"message":"outer","error":null})", Kind::providerError,
                       nullopt, nullopt, "outer"},
        StatusBodyCase{"bannerAroundJSON", 429, "data: {\"error\":{\"message\":\"slow down\"}} trailing",
                       Kind::providerError, nullopt, nullopt, "slow down"},
        StatusBodyCase{"numericCodeIgnored", 400, R"({"error":{"code":400,"message":"bad"}})", Kind::providerError,
                       nullopt, nullopt, "bad"},
        StatusBodyCase{"textTokenCountsIgnored", 400,
                       R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":"9000"}})",
                       Kind::contextExceeded, nullopt, nullopt,
                       R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":"9000"}})"},
        StatusBodyCase{"secretsMaskedInMessage", 401, R"({"error":{"message":"Invalid Authorization: Bearer sk-abc"}})",
                       Kind::providerError, nullopt, nullopt, "Invalid Authorization: ***"},
        // The walk stops at depth 8: a message seven objects down is found, eight down is not.
        StatusBodyCase{"messageWithinDepth", 400, nested(6, R"({"message":"deep"})"), Kind::providerError, nullopt,
                       nullopt, "deep"},
        StatusBodyCase{"messageBeyondDepth", 400, nested(7, R"({"message":"deep"})"), Kind::providerError, nullopt,
                       nullopt, nested(7, R"({"message":"deep"})")},
        StatusBodyCase{"tooDeepToParseFallsBackToText", 400, nested(600, "1"), Kind::providerError, nullopt,
                       nullopt, nested(600, "1").substr(0, 300) + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON-escaped newline in the message is folded to a space, and the 409-character result
// ("line one " plus 400 x's) is cut to its first 300 characters with "..." appended.
TEST(UpstreamFailureClassifier, LongMessageIsFoldedAndCut) {
    testing::TempHome home;
    std::string message = "line one\n" + std::string(400, 'x');
    auto report = UpstreamFailureClassifier::classify(500, R"({"error":{"message":")" + std::string("line one\\n") +
                                                               std::string(400, 'x') + "\"}}");
    ASSERT_TRUE(report.providerMessage);
    EXPECT_EQ(*report.providerMessage, ("line one " + std::string(400, 'x')).substr(0, 300) + "...");
}

// One row of the thrown-error table: an exception captured as an exception_ptr, plus the kind,
// HTTP status and message the classifier should report for it.
struct ErrorCase {
    const char* name;
    std::exception_ptr error;
    Kind kind;
    std::optional<std::int64_t> status;
    std::optional<std::string> message;
};

class ClassifyError : public ::testing::TestWithParam<ErrorCase> {
protected:
    testing::TempHome home;
};

TEST_P(ClassifyError, MapsThrownFailures) {
    const auto& c = GetParam();
    auto report = UpstreamFailureClassifier::classify(c.error);
    EXPECT_EQ(report.failure.kind, c.kind);
    EXPECT_EQ(report.failure.httpStatus, c.status);
    EXPECT_EQ(report.providerMessage, c.message);
    // Without an HTTP status the client status falls back to 502; with one, that status is passed
    // through unchanged.
    EXPECT_EQ(report.clientStatus(), c.status ? static_cast<int>(*c.status) : 502);
}

using UpstreamClient::TransportError;
namespace Code = UpstreamClient::TransportErrorCode;

// HTTP errors raised while streaming reuse the body classification, and an invalid UTF-8 byte
// comes back as the replacement character. Lost connections, unreachable hosts and timeouts get
// their own kinds and no message. Other transport codes, cancellation included, become
// providerError carrying the error text. Invalid responses and URLs get fixed sentences. Other
// standard exceptions have the api_key value masked and newlines folded, and a thrown int gives
// "Unknown error".
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyError,
    ::testing::Values(
        ErrorCase{"streamingHttpError",
                  std::make_exception_ptr(UpstreamClient::UpstreamError::httpError(
                      429, R"({"error":{"message":"rate limited"}})")),
                  Kind::providerError, 429, "rate limited"},
        ErrorCase{"httpErrorInvalidUTF8",
                  std::make_exception_ptr(UpstreamClient::UpstreamError::httpError(500, "bad \xff byte")),
                  Kind::providerError, 500, "bad \xEF\xBF\xBD byte"},
        ErrorCase{"connectionLost",
                  std::make_exception_ptr(TransportError(Code::networkConnectionLost, "lost")),
                  Kind::connectionLost, nullopt, nullopt},
        ErrorCase{"cannotConnect", std::make_exception_ptr(TransportError(Code::cannotConnectToHost, "refused")),
                  Kind::serverUnreachable, nullopt, nullopt},
        ErrorCase{"cannotFindHost", std::make_exception_ptr(TransportError(Code::cannotFindHost, "dns")),
                  Kind::serverUnreachable, nullopt, nullopt},
        ErrorCase{"timedOut", std::make_exception_ptr(TransportError(Code::timedOut, "slow")), Kind::timedOut,
                  nullopt, nullopt},
        ErrorCase{"otherTransportCode",
                  std::make_exception_ptr(TransportError(Code::secureConnectionFailed, "certificate problem")),
                  Kind::providerError, nullopt, "certificate problem"},
        ErrorCase{"cancellation", std::make_exception_ptr(TransportError(Code::cancelled, "cancelled")),
                  Kind::providerError, nullopt, "cancelled"},
        ErrorCase{"invalidResponse", std::make_exception_ptr(UpstreamClient::UpstreamError::invalidResponse()),
                  Kind::providerError, nullopt, "The upstream returned an invalid HTTP response."},
        ErrorCase{"invalidURL", std::make_exception_ptr(UpstreamClient::InvalidUpstreamURL()), Kind::providerError,
                  nullopt, "Invalid upstream URL."},
        ErrorCase{"otherErrorSanitized", std::make_exception_ptr(std::runtime_error("failed api_key=abc\nagain")),
                  Kind::providerError, nullopt, "failed api_key=*** again"},
        ErrorCase{"notAStandardException", std::make_exception_ptr(42), Kind::providerError, nullopt,
                  "Unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpstreamFailureClassifier, TransportCodesAlone) {
    testing::TempHome home;
    // Classifying a bare code gives no provider message for any row here, even when the code falls
    // into providerError; compare the otherTransportCode row above, where the thrown error's text
    // becomes the message.
    const std::pair<int, Kind> table[] = {
        {Code::networkConnectionLost, Kind::connectionLost}, {Code::cannotConnectToHost, Kind::serverUnreachable},
        {Code::cannotFindHost, Kind::serverUnreachable},     {Code::timedOut, Kind::timedOut},
        {Code::unsupportedURL, Kind::providerError},         {Code::cancelled, Kind::providerError},
    };
    for (const auto& [code, kind] : table) {
        auto report = UpstreamFailureClassifier::classifyTransportErrorCode(code);
        // Streaming code into the assertion names the failing row, since the loop runs all rows
        // under one test.
        EXPECT_EQ(report.failure, (UpstreamFailure{kind, nullopt, nullopt, nullopt})) << code;
        EXPECT_FALSE(report.providerMessage) << code;
    }
}

TEST(UpstreamFailureClassifier, StreamLines) {
    testing::TempHome home;
    // Surrounding whitespace and a tab after the data: prefix are tolerated. The numeric code 503
    // inside the error is not taken as the HTTP status, so the failure has no status and the
    // client gets 502.
    auto report = UpstreamFailureClassifier::classifyStreamLine(
        "  data: \t{\"error\":{\"message\":\"model overloaded\",\"code\":503}}  \n");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->failure, (F(Kind::providerError, nullopt, nullopt, nullopt)));
    EXPECT_EQ(report->providerMessage, "model overloaded");
    EXPECT_EQ(report->clientStatus(), 502);

    auto overflow = UpstreamFailureClassifier::classifyStreamLine(
        R"(data:{"type":"exceed_context_size_error","error":{"n_prompt_tokens":10,"n_ctx":5}})");
    ASSERT_TRUE(overflow);
    EXPECT_EQ(overflow->failure, (F(Kind::contextExceeded, nullopt, 10, 5)));

    // An error object with no message still counts as a failure, only without a provider message.
    auto withoutMessage = UpstreamFailureClassifier::classifyStreamLine(R"(data: {"error":{"code":"x"}})");
    ASSERT_TRUE(withoutMessage);
    EXPECT_FALSE(withoutMessage->providerMessage);

    // None of these yields a report: a null error, a payload with no error key, the [DONE] marker,
    // a prefix other than data:, no prefix at all, and a payload that is an array.
    for (const char* line : {R"(data: {"error":null})", R"(data: {"choices":[]})", "data: [DONE]",
                             R"(event: {"error":{"message":"x"}})", R"({"error":{"message":"x"}})", "data: [1]"}) {
        EXPECT_FALSE(UpstreamFailureClassifier::classifyStreamLine(line)) << line;
    }
}

TEST(UpstreamFailureReport, ShortDescriptionsAndLogSummary) {
    testing::TempHome home;
    // Each kind has a fixed short phrase; only providerError appends the HTTP status, and only
    // when one is set.
    EXPECT_EQ((F(Kind::contextExceeded)).shortDescription(), "prompt larger than the model's context");
    EXPECT_EQ((F(Kind::serverUnreachable)).shortDescription(), "could not reach the provider");
    EXPECT_EQ((F(Kind::connectionLost)).shortDescription(), "connection lost");
    EXPECT_EQ((F(Kind::timedOut)).shortDescription(), "timed out");
    EXPECT_EQ((F(Kind::providerError, 500)).shortDescription(), "provider error (HTTP 500)");
    EXPECT_EQ((F(Kind::providerError)).shortDescription(), "provider error");

    // The log summary lists kind, status and counts under snake_case keys but leaves out the
    // provider message, so the text given here does not reach the log; unset fields are dropped
    // entirely, as the bare report shows.
    UpstreamFailureReport full{F(Kind::contextExceeded, 400, 9000, 8192), "secret words"};
    EXPECT_EQ(full.logSummary(), "kind=context_exceeded http=400 prompt_tokens=9000 context_tokens=8192");
    UpstreamFailureReport bare{F(Kind::timedOut), nullopt};
    EXPECT_EQ(bare.logSummary(), "kind=timed_out");
}

TEST(UpstreamFailureReport, Grouped) {
    // Digits are grouped by threes with commas. The minimum int64 value, whose magnitude has no
    // positive int64 counterpart, must still print in full with its sign.
    const std::pair<std::int64_t, const char*> table[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {131072, "131,072"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : table) EXPECT_EQ(UpstreamFailureReport::grouped(value), text);
}

// One row of the sentence table: a ready-made report, whether the server counts as local, how many
// seconds the client waited (empty when unknown), and the exact sentence expected.
struct MessageCase {
    const char* name;
    UpstreamFailureReport report;
    bool isLocal;
    std::optional<double> waited;
    std::string expected;
};

class UserMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(UserMessage, Sentence) {
    const auto& c = GetParam();
    // Every row uses the same provider title and base URL, so rows differ only in report, locality
    // and wait.
    EXPECT_EQ(c.report.userMessage("Ollama", "http://127.0.0.1:11434/v1", c.isLocal, c.waited), c.expected);
}

// Waits are rounded to whole seconds: 1.2 gives 1 second, and 119.5 gives 120, printed as 2
// minutes. 60 and 150 stay in seconds, 1800 becomes 30 minutes, and 1e300 is clamped to 10^15
// seconds. Local servers get advice about the model; remote ones get network or retry advice. An
// empty provider message reads as "without details", counts are grouped, and without a prompt
// count the sentence gives no numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, UserMessage,
    ::testing::Values(
        MessageCase{"unreachableLocal", {F(Kind::serverUnreachable), nullopt}, true, 30,
                    "Corvane could not connect to Ollama at http://127.0.0.1:11434/v1. Start its local server, then "
                    "try again."},
        MessageCase{"unreachableCloud", {F(Kind::serverUnreachable), nullopt}, false, 30,
                    "Corvane could not connect to Ollama at http://127.0.0.1:11434/v1. Check your network "
                    "connection and the endpoint."},
        MessageCase{"lostLocal", {F(Kind::connectionLost), nullopt}, true, nullopt,
                    "Ollama closed the connection before the response finished. The model may have been unloaded "
                    "or stopped; check Ollama, then try again."},
        MessageCase{"lostCloud", {F(Kind::connectionLost), nullopt}, false, nullopt,
                    "Ollama closed the connection before the response finished. Try again."},
        MessageCase{"timeoutLocal30Minutes", {F(Kind::timedOut), nullopt}, true, 1800,
                    "Corvane stopped waiting for Ollama after 30 minutes without receiving any data. The model may "
                    "still be loading or reading a long prompt; a smaller prompt, a shorter conversation or a "
                    "faster model will answer sooner."},
        MessageCase{"timeoutCloudNoWait", {F(Kind::timedOut), nullopt}, false, nullopt,
                    "Corvane stopped waiting for Ollama without receiving any data. Try again."},
        MessageCase{"timeout1Second", {F(Kind::timedOut), nullopt}, false, 1.2,
                    "Corvane stopped waiting for Ollama after 1 second without receiving any data. Try again."},
        MessageCase{"timeout60Seconds", {F(Kind::timedOut), nullopt}, false, 60,
                    "Corvane stopped waiting for Ollama after 60 seconds without receiving any data. Try again."},
        MessageCase{"timeout150Seconds", {F(Kind::timedOut), nullopt}, false, 150,
                    "Corvane stopped waiting for Ollama after 150 seconds without receiving any data. Try again."},
        MessageCase{"timeout120RoundsUp", {F(Kind::timedOut), nullopt}, false, 119.5,
                    "Corvane stopped waiting for Ollama after 2 minutes without receiving any data. Try again."},
        MessageCase{"timeoutHugeWaitClamped", {F(Kind::timedOut), nullopt}, false, 1e300,
                    "Corvane stopped waiting for Ollama after 1000000000000000 seconds without receiving any data. "
                    "Try again."},
        MessageCase{"providerWithMessage", {F(Kind::providerError, 500), "boom"}, false, nullopt,
                    "Ollama reported an error (HTTP 500): boom"},
        MessageCase{"providerWithoutStatus", {F(Kind::providerError), "boom"}, true, nullopt,
                    "Ollama reported an error: boom"},
        MessageCase{"providerEmptyMessage", {F(Kind::providerError, 502), ""}, false, nullopt,
                    "Ollama reported an error (HTTP 502) without details."},
        MessageCase{"overflowCountsLocal", {F(Kind::contextExceeded, 400, 9000, 8192), nullopt}, true, nullopt,
                    "The request needs 9,000 tokens, but the model has a 8,192-token context available. Reload the "
                    "model in Ollama with a larger context length, or choose a model with a larger context."},
        MessageCase{"overflowCountsCloud", {F(Kind::contextExceeded, 400, 9000, 8192), nullopt}, false, nullopt,
                    "The request needs 9,000 tokens, but the model has a 8,192-token context available. Choose a "
                    "model with a larger context, or start a new conversation."},
        MessageCase{"overflowCountMissingLocal", {F(Kind::contextExceeded, 400, nullopt, 8192), nullopt}, true,
                    nullopt,
                    "The request is larger than the model's available context. Reload the model in Ollama with a "
                    "larger context length, or choose a model with a larger context."},
        MessageCase{"overflowCountMissingCloud", {F(Kind::contextExceeded, 400), nullopt}, false, nullopt,
                    "The request is larger than the model's available context. Choose a model with a larger "
                    "context, or start a new conversation."}),
    [](const auto& info) { return std::string(info.param.name); });

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
ProxyConfiguration localOllamaConfiguration() {
    return ProxyConfiguration(ProxyConfigurationSettings{.host = "127.0.0.1",
                                                         .upstreamProvider = UpstreamProvider::ollama,
                                                         .upstreamAPIBaseURL = "http://127.0.0.1:11434/v1"});
}
#pragma GCC diagnostic pop

TEST(UpstreamFailureReport, GoogleThoughtSignatureMessage) {
    testing::TempHome home;
    // The Google sentence is expected for a 400 from the Google provider with no custom name and a
    // body mentioning the signature, matched here despite the upper-case body. Another provider, a
    // custom name given without a body, or status 500 each get the ordinary sentence.
    const std::string google =
        "Google direct rejected the tool-call continuation due to thought_signature validation. If this persists, "
        "use OpenRouter as the current workaround.";
    UpstreamFailureReport report{F(Kind::providerError, 400), "bad"};
    std::optional<std::string> body = R"({"error":{"message":"missing THOUGHT_SIGNATURE"}})";
    EXPECT_EQ(report.clientMessage(UpstreamProvider::google, nullopt, "https://g", false, 30, body), google);
    EXPECT_EQ(report.clientMessage(UpstreamProvider::openRouter, nullopt, "https://o", false, 30, body),
              "OpenRouter reported an error (HTTP 400): bad");
    EXPECT_EQ(report.clientMessage(UpstreamProvider::google, "Custom", "https://g", false, 30, nullopt),
              "Custom reported an error (HTTP 400): bad");
    UpstreamFailureReport other{F(Kind::providerError, 500), "bad"};
    EXPECT_NE(other.clientMessage(UpstreamProvider::google, nullopt, "https://g", false, 30, body), google);

    // The configuration overload finds title, locality and wait on its own; for this loopback
    // Ollama setup the expected text shows a 30-minute wait and the local-model advice.
    ProxyConfiguration config = localOllamaConfiguration();
    UpstreamFailureReport timeout{F(Kind::timedOut), nullopt};
    EXPECT_EQ(clientMessage(config, timeout, nullopt),
              "Corvane stopped waiting for " + std::string(config.upstreamProvider.title()) +
                  " after 30 minutes without receiving any data. The model may still be loading or reading a long "
                  "prompt; a smaller prompt, a shorter conversation or a faster model will answer sooner.");
}

TEST(UpstreamFailure, JSONForm) {
    testing::TempHome home;
    // Unset optional fields are left out of the JSON, and toJSON followed by fromJSON gives back
    // an equal failure.
    UpstreamFailure full{Kind::contextExceeded, 400, 9000, 8192};
    EXPECT_EQ(boost::json::serialize(full.toJSON()),
              R"({"kind":"context_exceeded","httpStatus":400,"promptTokens":9000,"contextTokens":8192})");
    EXPECT_EQ(UpstreamFailure::fromJSON(full.toJSON()), full);
    UpstreamFailure bare = F(Kind::connectionLost);
    EXPECT_EQ(boost::json::serialize(bare.toJSON()), R"({"kind":"connection_lost"})");
    EXPECT_EQ(UpstreamFailure::fromJSON(bare.toJSON()), bare);

    // An unknown kind name falls back to providerError and keeps the status, while a missing kind,
    // a status written as text, or a value that is not an object yields no failure.
    EXPECT_EQ(UpstreamFailure::fromJSON(boost::json::parse(R"({"kind":"meteor_strike","httpStatus":500})")),
              (F(Kind::providerError, 500)));
    EXPECT_FALSE(UpstreamFailure::fromJSON(boost::json::parse(R"({"httpStatus":500})")));
    EXPECT_FALSE(UpstreamFailure::fromJSON(boost::json::parse(R"({"kind":"timed_out","httpStatus":"500"})")));
    EXPECT_FALSE(UpstreamFailure::fromJSON(boost::json::parse(R"([1])")));
}

}  // namespace
}  // namespace corvane
