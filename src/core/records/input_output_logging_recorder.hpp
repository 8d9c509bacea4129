#pragma once
// The writer of the encrypted input/output log, as the engine calls it. Until the
// log store exists this is only the interface (and a recorder that keeps nothing);
// the engine already calls it where an exchange is logged.
#include "core/engine/stream_outcome.hpp"
#include "core/format/dates.hpp"
#include "core/records/request_attribution.hpp"

#include <optional>
#include <string>

namespace corvane {

struct InputOutputLogEntry {
    std::string path;
    std::optional<std::string> model;
    std::string provider;
    bool wasStreaming = false;
    std::optional<int> statusCode;
    dates::TimePoint startedAt{};
    std::string inputBody;
    std::optional<std::string> outputBody;
    bool outputTruncated = false;
    std::optional<StreamOutcome> streamOutcome;
};

class InputOutputLoggingRecorder {
public:
    virtual ~InputOutputLoggingRecorder() = default;
    // Blocking (disk and key store); the engine calls it off its event loops. May throw;
    // callers ignore the failure.
    virtual void record(const InputOutputLogEntry& entry, const std::optional<RequestAttribution>& attribution) = 0;
};

// Keeps nothing.
class DisabledInputOutputLoggingRecorder : public InputOutputLoggingRecorder {
public:
    void record(const InputOutputLogEntry&, const std::optional<RequestAttribution>&) override {}
};

}  // namespace corvane
