#include "core/security/sensitive_text_sanitizer.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace corvane {
namespace {

struct SanitizerCase {
    const char* name;
    std::string input;
    int limit;
    std::string expected;
};

class SensitiveTextSanitizerTest : public ::testing::TestWithParam<SanitizerCase> {
protected:
    testing::TempHome home;
};

TEST_P(SensitiveTextSanitizerTest, MasksFoldsTrimsAndCuts) {
    const auto& c = GetParam();
    EXPECT_EQ(SensitiveTextSanitizer::sanitize(c.input, c.limit), c.expected);
}

const std::string longText(301, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, SensitiveTextSanitizerTest,
    ::testing::Values(
        SanitizerCase{"authorizationHeaderWithBearer", "Authorization: Bearer sk-live-123", 300, "Authorization: ***"},
        SanitizerCase{"bearerInSentence", "token was bearer abc.def, rejected", 300, "token was bearer ***, rejected"},
        SanitizerCase{"bearerAnyCase", "BEARER   xyz;rest", 300, "BEARER   ***;rest"},
        SanitizerCase{"bearerWithoutSpaceKept", "bearer:abc", 300, "bearer:abc"},
        SanitizerCase{"apiKeyAssignmentInSentence", "bad api_key=sk-123, try again", 300,
                      "bad api_key=***, try again"},
        SanitizerCase{"headerStyleApiKeyQuoted", "X-Api-Key: \"secret\" was refused", 300,
                      "X-Api-Key: \"***\" was refused"},
        SanitizerCase{"runTogetherApiKey", "APIKEY:abc def", 300, "APIKEY:*** def"},
        SanitizerCase{"apiKeyWithSpace", "api key = k1;x", 300, "api key = ***;x"},
        SanitizerCase{"authorizationToEndOfText", "authorization=Basic dXNlcjpw YXNz", 300, "authorization=***"},
        SanitizerCase{"authorizationUpToQuote", "authorization: \"tok en\", next", 300,
                      "authorization: \"***\", next"},
        SanitizerCase{"linesFolded", "first line\nsecond\r\nthird", 300, "first line second  third"},
        SanitizerCase{"trailingBreakTrimmed", "  message\n", 300, "message"},
        SanitizerCase{"exactLimitKept", std::string(300, 'a'), 300, std::string(300, 'a')},
        SanitizerCase{"overLimitCut", longText, 300, std::string(300, 'a') + "..."},
        SanitizerCase{"graphemesCounted", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2, "e\xCC\x81" "e\xCC\x81..."},
        SanitizerCase{"negativeLimitNeverCuts", longText, -1, longText},
        SanitizerCase{"zeroLimit", "abc", 0, "..."},
        SanitizerCase{"urlPasswordInTransportError", "Could not connect to http://u:pw@127.0.0.1:1/v1\n", 300,
                      "Could not connect to http://u:***@127.0.0.1:1/v1"},
        SanitizerCase{"empty", "", 300, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretMaskTest, OnlyThePasswordOfEachURLIsMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"Invalid upstream URL override for provider openai: http://user:s3cretpw@127.0.0.1:1/v1",
         "Invalid upstream URL override for provider openai: http://user:***@127.0.0.1:1/v1"},
        {"https://u:p@a.example and ftp://v:q%40r@b.example?x=1#y",
         "https://u:***@a.example and ftp://v:***@b.example?x=1#y"},
        {"http://u:p:with:colons@host", "http://u:***@host"},
        {"http://u:p@w@host/v1", "http://u:***@host/v1"},
        {"quoted \"http://u:p@host\" end", "quoted \"http://u:***@host\" end"},
        {"http://u:@host/v1", "http://u:***@host/v1"},
        {"user only http://user@host:8080/v1", "user only http://user@host:8080/v1"},
        // The password runs to the last "@" of the URL, whatever it holds; an "@" in a path is
        // taken for one too, so what stands before it is masked.
        {"http://user:s3cret/pw@10.0.0.1/v1", "http://user:***@10.0.0.1/v1"},
        {"http://user:s3cret?pw@10.0.0.1/v1 failed", "http://user:***@10.0.0.1/v1 failed"},
        {"http://user:s3cret#pw@10.0.0.1/v1", "http://user:***@10.0.0.1/v1"},
        {"override: http://user:s3cret pw@10.0.0.1/v1", "override: http://user:***@10.0.0.1/v1"},
        {"port only http://host:8080/a@b", "port only http://host:***@b"},
        {"port and mail http://host:8080/v1 or a@b", "port and mail http://host:8080/v1 or a@b"},
        {"ipv6 http://[::1]:8080/v1 a@b", "ipv6 http://[::1]:8080/v1 a@b"},
        {"no url u:p@host", "no url u:p@host"},
        {"http://", "http://"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SensitiveTextSanitizer::mask(text), expected) << text;
}

}  // namespace
}  // namespace corvane
