/*
 * Value structs with defaulted equality for the status report, plus one toJson overload per
 * struct; the payload overload builds its object from the two nested ones.
 */
#pragma once
// The proxy status report carried by `status --json`.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct StatusPayload {
    struct ProcessState {
        bool managed = false;
        // Empty when unknown; toJson then writes no "pid" key.
        std::optional<std::int64_t> pid;
        std::optional<std::string> owner;
        bool operator==(const ProcessState&) const = default;
    };
    struct HTTPState {
        bool reachable = false;
        std::int64_t port = 0;
        std::optional<std::int64_t> modelsCount;
        std::optional<std::string> errorMessage;  // written under "error"
        bool operator==(const HTTPState&) const = default;
    };

    bool running = false;
    ProcessState process;
    HTTPState http;
    std::string effectiveStatus;
    bool operator==(const StatusPayload&) const = default;
};

boost::json::value toJson(const StatusPayload::ProcessState& state);
boost::json::value toJson(const StatusPayload::HTTPState& state);
boost::json::value toJson(const StatusPayload& payload);

}  // namespace corvane
