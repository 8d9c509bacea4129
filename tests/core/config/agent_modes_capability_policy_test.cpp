/*
 * Tests for the capability policy: `Version::parse` reads loose version texts, `Xcode` trims its
 * build, and `evaluate` sorts installations and picks one for the Claude Agent and one for the
 * Corvane Agent. The Corvane Agent result is hidden with a reason, manual registration with a
 * reason, or automatic registration when a build is in the proven list. The tables pin each branch
 * and the inclusive thresholds.
 */
#include "core/config/agent_modes_capability_policy.hpp"

#include <gtest/gtest.h>

namespace corvane::AgentModesCapabilityPolicy {
namespace {

using Case = CorvaneAgentAvailability::Case;

// Read together, the rows show how parsing works. The major must be a leading run of ASCII digits
// within int64, so the int64 maximum parses but one more fails. Extra text ends a component, an
// empty component counts as 0, and only three components are kept. A non-ASCII numeric character
// glued to the major run rejects the whole text. The same character after a dot only turns that
// minor into 0.
TEST(AgentModesCapabilityPolicyTest, VersionTextsParseAsXcodeWritesThem) {
    struct Row {
        std::string text;
        std::optional<Version> expected;
    };
    const Row rows[] = {
        {"26.3", Version{26, 3, 0}},
        {"27", Version{27, 0, 0}},
        {"26..1", Version{26, 0, 1}},
        {"27.0.1.5", Version{27, 0, 1}},
        {"27.0 beta", Version{27, 0, 0}},
        {"27b.1", Version{27, 1, 0}},
        {"26.x", Version{26, 0, 0}},
        {"3 beta", Version{3, 0, 0}},
        {"0b2", Version{0, 0, 0}},
        {"9223372036854775807.1", Version{9223372036854775807, 1, 0}},
        {" 27", std::nullopt},
        {"x27", std::nullopt},
        {"", std::nullopt},
        {".1", std::nullopt},
        {"-1.0", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"27\u00b2", std::nullopt},        // superscript two joins the run
        {"\u0662\u0667", std::nullopt},    // Arabic-Indic 27
        {"27\u00bd.1", std::nullopt},      // a vulgar fraction is numeric too
        {"27.\u0661", Version{27, 0, 0}},  // a minor that does not convert counts as 0
    };
    // The text is streamed after each failure so the failing row can be identified.
    for (const auto& row : rows) EXPECT_EQ(Version::parse(row.text), row.expected) << row.text;
}

TEST(AgentModesCapabilityPolicyTest, BuildsAreTrimmedAndBlankBuildsAreAbsent) {
    // Trimming removes the leading space and the trailing newline.
    EXPECT_EQ(Xcode("a", "27.0", " 27A5194q\n").build, "27A5194q");
    // A build made only of whitespace, including U+00A0, becomes nullopt, the same as having no
    // build at all.
    EXPECT_EQ(Xcode("a", "27.0", " \t\u00a0\n").build, std::nullopt);
    EXPECT_EQ(Xcode("a", "27.0", std::nullopt).build, std::nullopt);
    EXPECT_TRUE(isProvenBuild("27A5194q", provenAutomaticRegistrationBuilds()));
    // Build matching is case-sensitive: a lower-case 'a' does not match the proven "27A5194q".
    EXPECT_FALSE(isProvenBuild("27a5194q", provenAutomaticRegistrationBuilds()));
    // Canonically equal texts match: a decomposed e-acute against a composed one.
    EXPECT_TRUE(isProvenBuild("B\u00e9", {"Be\u0301"}));
}

TEST(AgentModesCapabilityPolicyTest, SingleInstallationTable) {
    const auto& proven = provenAutomaticRegistrationBuilds();
    // Builds the expected result for a too-old installation, carrying the version that was
    // detected, if any.
    const auto too = [](std::optional<Version> detected) {
        CorvaneAgentAvailability availability;
        availability.hiddenReason = HiddenReason{HiddenReason::Kind::xcodeVersionTooOld, detected};
        return availability;
    };
    // Builds the expected manual-registration result, which names the installation and why it is
    // not automatic.
    const auto manual = [](const Xcode& xcode, ManualRegistrationReason reason) {
        CorvaneAgentAvailability availability{Case::manualRegistration, std::nullopt, xcode, reason};
        return availability;
    };
    const Xcode old("/X.app", "26.2", "26B1");
    const Xcode claudeOnly("/X.app", "26.3", "27A5194q");
    const Xcode proven27("/X.app", "27.0", "27A5194q");
    const Xcode other27("/X.app", "27.0", "27A0000x");
    const Xcode blank27("/X.app", "27.0", "  ");
    const Xcode unparsed("/X.app", "beta", "27A5194q");
    struct Row {
        std::vector<Xcode> xcodes;
        std::optional<Xcode> claude;
        CorvaneAgentAvailability agent;
    };
    CorvaneAgentAvailability notFound;
    notFound.hiddenReason = HiddenReason{HiddenReason::Kind::xcodeNotFound, std::nullopt};
    // The rows go from no installation, to too old for both agents, to Claude only at 26.3, then
    // automatic, unproven and blank builds at 27.0. The last row shows an unparsable version,
    // which hides both agents and reports no detected version.
    const Row rows[] = {
        {{}, std::nullopt, notFound},
        {{old}, std::nullopt, too(Version{26, 2, 0})},
        {{claudeOnly}, claudeOnly, too(Version{26, 3, 0})},
        {{proven27}, proven27, CorvaneAgentAvailability{Case::automaticRegistration, std::nullopt, proven27, std::nullopt}},
        {{other27},
         other27,
         manual(other27, {ManualRegistrationReason::Kind::buildNotProven, std::string("27A0000x")})},
        {{blank27}, blank27, manual(blank27, {ManualRegistrationReason::Kind::buildNotDetected, std::nullopt})},
        {{unparsed}, std::nullopt, too(std::nullopt)},
    };
    for (const auto& row : rows) {
        const auto evaluation = evaluate(row.xcodes, proven);
        // The streamed size and version text identify which row failed.
        EXPECT_EQ(evaluation.claudeAgentXcode, row.claude) << row.xcodes.size();
        EXPECT_EQ(evaluation.corvaneAgent, row.agent) << (row.xcodes.empty() ? "none" : row.xcodes[0].versionString);
    }
    // Only automatic registration allows auto-registration, while manual registration still shows
    // the controls. At 26.3 the Claude Agent is available but the Corvane controls stay hidden.
    EXPECT_TRUE(evaluate({proven27}, proven).corvaneAgent.allowsAutomaticRegistration());
    EXPECT_TRUE(evaluate({other27}, proven).corvaneAgent.showsCorvaneAgentControls());
    EXPECT_FALSE(evaluate({other27}, proven).corvaneAgent.allowsAutomaticRegistration());
    EXPECT_FALSE(evaluate({claudeOnly}, proven).corvaneAgent.showsCorvaneAgentControls());
}

TEST(AgentModesCapabilityPolicyTest, SeveralInstallationsAreOrderedNewestFirst) {
    const auto& proven = provenAutomaticRegistrationBuilds();
    {
        const Xcode newer("/A.app", "27.0", "27A0000x"), older("/B.app", "26.4", "26X");
        // The input order is reversed on purpose, which shows that `evaluate` sorts by version and
        // does not trust the order it is given.
        const auto evaluation = evaluate({older, newer}, proven);
        EXPECT_EQ(evaluation.claudeAgentXcode, newer);
        EXPECT_EQ(evaluation.corvaneAgent.xcode, newer);
    }
    {
        // A proven build further down wins the Corvane Agent; the newest keeps the Claude Agent.
        const Xcode newest("/A.app", "27.1", "27B1"), proven27("/B.app", "27.0", "27A5194q");
        const auto evaluation = evaluate({newest, proven27}, proven);
        EXPECT_EQ(evaluation.claudeAgentXcode, newest);
        EXPECT_EQ(evaluation.corvaneAgent.kind, Case::automaticRegistration);
        EXPECT_EQ(evaluation.corvaneAgent.xcode, proven27);
    }
    {
        const Xcode noBuild("/A.app", "27.1", std::nullopt), unproven("/B.app", "27.0", "27A0000x");
        // With no proven build, manual registration takes the newest installation even though it
        // has no build, so the reason is `buildNotDetected` rather than the older one's
        // `buildNotProven`.
        const auto evaluation = evaluate({unproven, noBuild}, proven);
        EXPECT_EQ(evaluation.corvaneAgent.kind, Case::manualRegistration);
        EXPECT_EQ(evaluation.corvaneAgent.xcode, noBuild);
        EXPECT_EQ(evaluation.corvaneAgent.manualReason->kind, ManualRegistrationReason::Kind::buildNotDetected);
    }
    {
        // Same version: the id decides, "-" before "."; equal ones keep their order.
        const Xcode standard("/Applications/Xcode.app", "27.0", "27A0000x");
        const Xcode beta("/Applications/Xcode-beta.app", "27.0", "27A0000y");
        const auto evaluation = evaluate({standard, beta}, proven);
        // "/Applications/Xcode-beta.app" sorts first because '-' (0x2D) is below '.' (0x2E) where
        // the two paths first differ.
        EXPECT_EQ(evaluation.claudeAgentXcode, beta);
        EXPECT_EQ(evaluation.corvaneAgent.xcode, beta);
        const Xcode first("/same", "27.0", "first"), second("/same", "27.0", "second");
        // Identical ids and versions keep their input order, so the sort is stable.
        EXPECT_EQ(evaluate({first, second}, proven).corvaneAgent.xcode, first);
    }
    {
        // An installation without a version sorts last and is never the detected version.
        const Xcode unparsed("/A.app", "x", "27A5194q"), old("/B.app", "26.2", std::nullopt);
        const auto evaluation = evaluate({unparsed, old}, proven);
        // The unparsed installation comes first in the input but sorts last, so the too-old reason
        // reports 26.2 from the other entry.
        EXPECT_EQ(evaluation.corvaneAgent.hiddenReason->detected, (Version{26, 2, 0}));
    }
}

TEST(AgentModesCapabilityPolicyTest, ThresholdsAreInclusive) {
    const auto& proven = provenAutomaticRegistrationBuilds();
    // The Claude Agent needs at least 26.3.0: 26.3.0 passes and 26.2.99 does not.
    EXPECT_TRUE(evaluate({Xcode("/A.app", "26.3.0", std::nullopt)}, proven).isClaudeAgentAvailable());
    EXPECT_FALSE(evaluate({Xcode("/A.app", "26.2.99", std::nullopt)}, proven).isClaudeAgentAvailable());
    // The Corvane controls need at least 27.0.0: 27.0.0 passes and 26.99.0 does not.
    EXPECT_TRUE(evaluate({Xcode("/A.app", "27.0.0", std::nullopt)}, proven).corvaneAgent.showsCorvaneAgentControls());
    EXPECT_FALSE(evaluate({Xcode("/A.app", "26.99.0", std::nullopt)}, proven).corvaneAgent.showsCorvaneAgentControls());
}

}  // namespace
}  // namespace corvane::AgentModesCapabilityPolicy
