#include "core/records/request_attribution.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace corvane {
namespace {

using Text = std::optional<std::string>;
const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string sessionUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

struct Case {
    const char* name;
    Text client, sessionID, role;
    std::optional<RequestAttribution> expected;
};

class AttributionTable : public ::testing::TestWithParam<Case> {};

TEST_P(AttributionTable, ValidatesAndNormalises) {
    const auto& c = GetParam();
    EXPECT_EQ(RequestAttribution::validated(c.client, c.sessionID, c.role), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttributionTable,
    ::testing::Values(
        Case{"trimmed capitals, upper session, no role", " Wayloft ", sessionUpper, std::nullopt,
             RequestAttribution{"wayloft", session, "lead"}},
        Case{"capital client and role", "ZIROZ-ADAVA", session, "NAVIGATOR",
             RequestAttribution{"ziroz-adava", session, "navigator"}},
        Case{"fernhold", "fernhold", session, "lead", RequestAttribution{"fernhold", session, "lead"}},
        Case{"unknown client", "wayloft-doctor", session, "lead", std::nullopt},
        Case{"no client", std::nullopt, session, "lead", std::nullopt},
        Case{"empty client", "", session, "lead", std::nullopt},
        Case{"no session", "wayloft", std::nullopt, "lead", std::nullopt},
        Case{"blank role refused, not defaulted", "wayloft", session, "", std::nullopt},
        Case{"white-space role", "wayloft", session, "  ", std::nullopt},
        Case{"unknown role", "wayloft", session, "driver", std::nullopt},
        Case{"32 hex digits", "wayloft", "0f8fad5bd9cb469fa16570867728950e", "lead", std::nullopt},
        Case{"braces", "wayloft", "{" + session + "}", "lead", std::nullopt},
        Case{"urn prefix", "wayloft", "urn:uuid:" + session, "lead", std::nullopt},
        Case{"not hex", "wayloft", "zf8fad5b-d9cb-469f-a165-70867728950e", "lead", std::nullopt},
        Case{"session with spaces and a line break", "wayloft", "  " + session + "\n", std::nullopt,
             RequestAttribution{"wayloft", session, "lead"}},
        Case{"client with a tab and unicode space", "\twayloft\u00A0", session, std::nullopt,
             RequestAttribution{"wayloft", session, "lead"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RequestAttribution, HeaderNamesMatchInAnyCaseAndFirstEntryWins) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"x-corvane-client", "wayloft"},
        {"x-corvane-session-id", sessionUpper},
        {"X-CORVANE-ROLE", "navigator"},
        {"X-Corvane-Role", "lead"},
    };
    EXPECT_EQ(RequestAttribution::validated(headers), (RequestAttribution{"wayloft", session, "navigator"}));

    std::map<std::string, std::string> map{{"X-Corvane-Client", "fernhold"}, {"x-corvane-session-id", session}};
    EXPECT_EQ(RequestAttribution::validated(map), (RequestAttribution{"fernhold", session, "lead"}));
}

TEST(RequestAttribution, PresentButEmptyRoleHeaderRejectsTheWholeAttribution) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"X-Corvane-Client", "wayloft"}, {"X-Corvane-Session-ID", session}, {"X-Corvane-Role", ""}};
    EXPECT_EQ(RequestAttribution::validated(headers), std::nullopt);
}

TEST(RequestAttribution, JsonRoundTripNeedsAllThreeTexts) {
    const RequestAttribution value{"wayloft", session, "lead"};
    EXPECT_EQ(RequestAttribution::fromJson(value.toJson()), value);
    boost::json::object missingRole{{"client", "wayloft"}, {"sessionID", session}};
    EXPECT_EQ(RequestAttribution::fromJson(missingRole), std::nullopt);
    boost::json::object numberRole{{"client", "wayloft"}, {"sessionID", session}, {"role", 1}};
    EXPECT_EQ(RequestAttribution::fromJson(numberRole), std::nullopt);
}

TEST(RequestAttributionContext, ScopesNestAndStayOnTheirThread) {
    EXPECT_EQ(RequestAttributionContext::current(), std::nullopt);
    const RequestAttribution outer{"wayloft", session, "lead"};
    const RequestAttribution inner{"fernhold", session, "navigator"};
    {
        RequestAttributionContext::Scope a(outer);
        EXPECT_EQ(RequestAttributionContext::current(), outer);
        {
            RequestAttributionContext::Scope b(inner);
            EXPECT_EQ(RequestAttributionContext::current(), inner);
            std::optional<RequestAttribution> seenElsewhere = outer;
            std::thread([&] { seenElsewhere = RequestAttributionContext::current(); }).join();
            EXPECT_EQ(seenElsewhere, std::nullopt);
            {
                RequestAttributionContext::Scope none(std::nullopt);
                EXPECT_EQ(RequestAttributionContext::current(), std::nullopt);
            }
            EXPECT_EQ(RequestAttributionContext::current(), inner);
        }
        EXPECT_EQ(RequestAttributionContext::current(), outer);
    }
    EXPECT_EQ(RequestAttributionContext::current(), std::nullopt);
}

}  // namespace
}  // namespace corvane
