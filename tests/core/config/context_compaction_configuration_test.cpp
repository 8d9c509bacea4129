/*
 * Checks the JSON form of the compaction setting: `toJSON` writes only "isEnabled", and `fromJSON`
 * returns an empty result when that key is missing or not a boolean.
 */
#include "core/config/context_compaction_configuration.hpp"

#include <gtest/gtest.h>

#include "core/format/json.hpp"

namespace corvane {
namespace {

TEST(ContextCompactionConfigurationTest, SerialisedForm) {
    EXPECT_EQ(json::write(ContextCompactionConfiguration::enabled().toJSON()), R"({"isEnabled":true})");
    EXPECT_EQ(ContextCompactionConfiguration::fromJSON(json::parse(R"({"isEnabled":false})")),
              ContextCompactionConfiguration::disabled());
    EXPECT_FALSE(ContextCompactionConfiguration::fromJSON(json::parse(R"({})")));
    // The number 1 is not read as true, so only a JSON boolean is accepted.
    EXPECT_FALSE(ContextCompactionConfiguration::fromJSON(json::parse(R"({"isEnabled":1})")));
    EXPECT_NE(ContextCompactionConfiguration::enabled(), ContextCompactionConfiguration::disabled());
}

}  // namespace
}  // namespace corvane
