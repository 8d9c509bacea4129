/*
 * Checks that the `capabilities` command prints one fixed JSON line of feature versions, with or
 * without `--json`, and that `cli::capabilitiesLine()` parses as an object of ten members, each a
 * positive integer.
 */
#include "cli/commands/capabilities_command.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

// The expected output byte for byte: members in alphabetical key order, no spaces, and a single
// trailing newline.
constexpr const char* contractLine =
    R"({"active_model_aliasing":1,"attributed_usage":2,"fernhold_route":1,"independent_request":2,"page_agent_copy":1,"request_attribution":2,"route_control":2,"route_metadata":2,"route_test":1,"session_storage":2})"
    "\n";

TEST(CapabilitiesCommandTest, PrintsTheContractLineWithAndWithoutJson) {
    testing::TempHome home;
    const auto withJson = testing::runCorvane({"capabilities", "--json"});
    const auto plain = testing::runCorvane({"capabilities"});
    EXPECT_EQ(withJson.status, 0);
    EXPECT_EQ(withJson.out, contractLine);
    EXPECT_EQ(withJson.err, "");
    EXPECT_EQ(plain.status, 0);
    // The plain run is compared to the JSON run rather than to the constant, so both forms must be
    // identical.
    EXPECT_EQ(plain.out, withJson.out);
}

TEST(CapabilitiesCommandTest, TenIntegerVersions) {
    const auto parsed = json::parse(cli::capabilitiesLine());
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.as_object().size(), 10u);
    for (const auto& member : parsed.as_object()) {
        EXPECT_TRUE(member.value().is_int64()) << member.key();
        EXPECT_GT(member.value().as_int64(), 0) << member.key();
    }
}

}  // namespace
}  // namespace corvane
