#pragma once
// The user's Tutor settings: which models the proxy's advisor and worker tools run, with
// their budgets, and the envelope that carries them to the proxy.
#include "harness/core/json_writer.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

enum class WayloftTutorBackend { openRouter, bespoke };
enum class WayloftTutorConsultationPolicy { automatic, required };

std::string_view rawValue(WayloftTutorBackend backend);
std::string_view rawValue(WayloftTutorConsultationPolicy policy);

struct WayloftTutorRole {
    std::string model;
    std::int64_t maxCompletionTokens = 0;
    std::int64_t maxToolCalls = 0;

    bool operator==(const WayloftTutorRole&) const = default;
};

struct WayloftTutorConfiguration {
    static constexpr std::int64_t currentSchemaVersion = 1;  // the only schema accepted
    static constexpr std::string_view defaultAdvisorModel = "~anthropic/claude-opus-latest";
    static constexpr std::string_view defaultWorkerModel = "~anthropic/claude-haiku-latest";
    static constexpr double defaultUpstreamTimeoutSeconds = 90;

    std::int64_t schemaVersion = currentSchemaVersion;
    bool enabled = false;
    WayloftTutorBackend backend = WayloftTutorBackend::openRouter;
    WayloftTutorConsultationPolicy consultationPolicy = WayloftTutorConsultationPolicy::automatic;
    WayloftTutorRole advisor{std::string(defaultAdvisorModel), 4096, 3};
    WayloftTutorRole worker{std::string(defaultWorkerModel), 2048, 5};
    bool workerWebAccess = false;
    // Absent: the proxy keeps its usual upstream time limit for Tutor requests.
    std::optional<double> upstreamTimeoutSeconds = defaultUpstreamTimeoutSeconds;

    bool operator==(const WayloftTutorConfiguration&) const = default;

    // The same configuration, or the command-failed error of the first check that fails.
    const WayloftTutorConfiguration& validated() const;
    // A copy with Tutor enabled and the words after `wlft tutor enable` applied, validated;
    // throws the command-failed error and stores nothing.
    WayloftTutorConfiguration enabling(const std::vector<std::string>& arguments) const;

    // Throws std::invalid_argument when the value does not have the file's shape.
    static WayloftTutorConfiguration decode(const boost::json::value& value);
};

// The settings document, as stored and printed.
boost::json::value toJSON(const WayloftTutorConfiguration& configuration, DateStyle = DateStyle::iso8601);

// What the proxy reads from the request header: the settings without "enabled".
struct WayloftTutorEnvelope {
    std::int64_t version = WayloftTutorConfiguration::currentSchemaVersion;
    WayloftTutorBackend backend = WayloftTutorBackend::openRouter;
    WayloftTutorConsultationPolicy consultationPolicy = WayloftTutorConsultationPolicy::automatic;
    WayloftTutorRole advisor;
    WayloftTutorRole worker;
    bool workerWebAccess = false;
    std::optional<double> upstreamTimeoutSeconds;

    static WayloftTutorEnvelope from(const WayloftTutorConfiguration& configuration);
    bool operator==(const WayloftTutorEnvelope&) const = default;
};

boost::json::value toJSON(const WayloftTutorEnvelope& envelope, DateStyle = DateStyle::iso8601);

}  // namespace wayloft
