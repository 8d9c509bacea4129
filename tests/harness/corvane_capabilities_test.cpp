/*
 * Checks that CorvaneCapabilities::decode accepts a capability object only when every known value
 * is an integer, that required keys and minimum versions decide isCompatible, and that encoded()
 * writes a form decode reads back unchanged.
 */
#include "harness/core/proxy_client/corvane_capabilities.hpp"

#include <gtest/gtest.h>

namespace wayloft {
namespace {

// Has ten keys, but the version map has only seven entries, so fernhold_route, page_agent_copy and
// route_test must be dropped without error.
const char* kFullCapabilities =
    R"({"active_model_aliasing":1,"attributed_usage":2,"fernhold_route":1,"independent_request":2,)"
    R"("page_agent_copy":1,"request_attribution":2,"route_control":2,"route_metadata":2,"route_test":1,)"
    R"("session_storage":2})";

TEST(CorvaneCapabilities, DecodesIntegersOnlyAndIgnoresOtherKeys) {
    auto full = CorvaneCapabilities::decode(AnyJSON::decode(kFullCapabilities));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->routeControl, 2);
    EXPECT_EQ(full->independentRequest, 2);
    EXPECT_TRUE(full->isCompatible());
    // A JSON null yields nullopt instead of throwing, unlike every refused text below.
    EXPECT_EQ(CorvaneCapabilities::decode(AnyJSON::null()), std::nullopt);

    // Each text fails in its own way: a fraction, a quoted number, a missing required
    // session_storage, a null optional value, a number far beyond int range, an array, and a bare
    // string at the top level.
    const char* refused[] = {
        R"({"route_control":2.5,"active_model_aliasing":1,"request_attribution":2,"session_storage":2})",
        R"({"route_control":"2","active_model_aliasing":1,"request_attribution":2,"session_storage":2})",
        R"({"route_control":2,"active_model_aliasing":1,"request_attribution":2})",
        R"({"route_control":2,"active_model_aliasing":1,"request_attribution":2,"session_storage":2,"route_metadata":null})",
        R"({"route_control":2,"active_model_aliasing":1,"request_attribution":2,"session_storage":2,"attributed_usage":1e300})",
        R"([{"route_control":2}])",
        R"("route_control")",
    };
    for (const char* text : refused)
        EXPECT_THROW(CorvaneCapabilities::decode(AnyJSON::decode(text)), AnyJSONDecodingError) << text;
}

TEST(CorvaneCapabilities, AnAbsentOptionalCapabilityCountsAsZeroAndFailsTheMinimum) {
    auto required = CorvaneCapabilities::decode(AnyJSON::decode(
        R"({"route_control":2,"active_model_aliasing":1,"request_attribution":2,"session_storage":2,)"
        R"("independent_request":1,"route_metadata":2})"));
    ASSERT_TRUE(required);
    // The absent optional key still appears in the seven-entry map as 0, which is below the
    // minimum. Setting it to 2 is enough to pass.
    EXPECT_EQ(required->versionMap().at("attributed_usage"), 0);
    EXPECT_EQ(required->versionMap().size(), 7u);
    EXPECT_FALSE(required->isCompatible());
    required->attributedUsage = 2;
    EXPECT_TRUE(required->isCompatible());
    required->requestAttribution = 1;  // one level below the minimum
    EXPECT_FALSE(required->isCompatible());
}

TEST(CorvaneCapabilities, EncodesTheRequiredKeysAndOnlyPresentOptionalOnes) {
    // The fields are positional. The sixth field is route_metadata, so the output shows
    // route_metadata 2 while both nullopt fields are left out, and the keys come out in
    // alphabetical order.
    CorvaneCapabilities capabilities{2, 1, 2, 2, std::nullopt, 2, std::nullopt};
    EXPECT_EQ(capabilities.encoded().encoded(),
              R"({"active_model_aliasing":1,"request_attribution":2,"route_control":2,"route_metadata":2,)"
              R"("session_storage":2})");
    EXPECT_EQ(CorvaneCapabilities::decode(capabilities.encoded()), capabilities);
}

}  // namespace
}  // namespace wayloft
