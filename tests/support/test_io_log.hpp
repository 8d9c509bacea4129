#pragma once
// A real input/output log in a test home. Holding its file lock holds a proxy in its log
// step, so a test can see what happened before and after it.
#include "core/records/input_output_log_store.hpp"
#include "core/records/input_output_logging_preferences.hpp"
#include "core/records/input_output_logging_recorder.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

struct TestLog {
    explicit TestLog(const std::filesystem::path& folder)
        : preferences(folder / "settings.json"),
          store(std::make_shared<InputOutputLogStore>(folder / "records.jsonl.enc", std::string(32, 'k'))) {
        preferences.save({.enabled = true, .recordInputs = true, .recordOutputs = true, .cliEnabled = true});
        recorder = std::make_shared<InputOutputLoggingRecorder>("cli", "proxy-session", preferences, store);
    }
    std::vector<InputOutputLogRecord> records() { return store->readDecodableRecords(); }

    InputOutputLoggingPreferencesStore preferences;
    std::shared_ptr<InputOutputLogStore> store;
    std::shared_ptr<InputOutputLoggingRecorder> recorder;
};

}  // namespace corvane::testing
