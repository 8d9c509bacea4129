/*
 * Checks toJson for the status payload: the top-level running flag and effective status, plus
 * nested "process" and "http" objects. Their optional members (pid, owner, models count, probe
 * error) are written only when set. Positional order: running, then process {managed, pid, owner},
 * then http {reachable, port, models count, error}, then effective status.
 */
#include "core/contract/status_payload.hpp"
#include "core/format/json.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StatusPayload, AbsentValuesLeaveNoKeys) {
    // Every optional is nullopt, so "process" holds only "managed" and "http" holds only "port"
    // and "reachable".
    StatusPayload payload{false, {false, std::nullopt, std::nullopt}, {false, 4000, std::nullopt, std::nullopt},
                          "stopped"};
    EXPECT_EQ(json::write(toJson(payload), json::machineReadable),
              R"({"effective_status":"stopped","http":{"port":4000,"reachable":false},)"
              R"("process":{"managed":false},"running":false})");
}

TEST(StatusPayload, ProbeErrorIsWrittenUnderError) {
    StatusPayload payload{true, {true, 123, "cli"}, {false, 4000, 3, "connection refused"}, "running_unhealthy"};
    auto value = toJson(payload);
    EXPECT_EQ(value.at("http").at("error").as_string(), "connection refused");
    EXPECT_EQ(value.at("http").at("models_count").as_int64(), 3);
    EXPECT_EQ(value.at("process").at("pid").as_int64(), 123);
    EXPECT_EQ(value.at("process").at("owner").as_string(), "cli");
    // The probe message goes under "error", and no "errorMessage" key is written.
    EXPECT_FALSE(value.at("http").as_object().contains("errorMessage"));
}

}  // namespace
}  // namespace corvane
