#pragma once
// Temporary folders and a large session journal shared by the benchmarks that read it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/files.hpp"
#include "core/records/session_report_event.hpp"

namespace corvane::bench {

namespace fs = std::filesystem;

inline fs::path makeTemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

inline SessionReportEvent typicalEvent(const std::string& session) {
    SessionReportEvent event;
    event.id = Uuid::random();
    event.source = "wayloft";
    event.sessionID = session;
    event.role = "lead";
    auto& r = event.record;
    r.timestamp = dates::now();
    r.model = "anthropic/claude-sonnet-4";
    r.requestedModel = "claude-sonnet-4";
    r.providerReportedCostUSD = 0.0123;
    r.promptTokens = 12000;
    r.completionTokens = 800;
    r.promptCacheHitTokens = 9000;
    r.promptCacheMissTokens = 3000;
    r.durationSeconds = 4.2;
    r.path = "/v1/messages";
    r.wasStreaming = true;
    r.providerIdentifier = "openrouter";
    r.promptCachingMode = "observeOnly";
    r.translationMode = "hardened";
    r.streamOutcome = "completed";
    return event;
}

// A journal of typical events (50,000 unless told), one in `every` of them from the session
// asked about, the others each in a session of its own. It is the default journal meanwhile.
struct LargeJournal {
    fs::path folder = makeTemporaryFolder();
    fs::path journal = folder / "session-report.jsonl";
    std::string wanted = "0f8fad5b-d9cb-469f-a165-70867728950e";
    explicit LargeJournal(int events = 50000, int every = 10) {
        std::string text;
        for (int i = 0; i < events; ++i) {
            text += typicalEvent(i % every == 0 ? wanted : Uuid::random().lower()).encodedLine();
            text += '\n';
        }
        files::writeAtomically(journal, text);
        ::setenv("CORVANE_SESSION_REPORT_PATH", journal.c_str(), 1);
    }
    ~LargeJournal() {
        ::unsetenv("CORVANE_SESSION_REPORT_PATH");
        fs::remove_all(folder);
    }
};

}  // namespace corvane::bench
