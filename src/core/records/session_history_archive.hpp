#pragma once
// The portable history backup (".cvhistory"): a header line, one sorted-key event
// per line, and a footer with the event count and the SHA-256 of the event lines.
// Export and merge refuse to proceed on anything inconsistent; a merge adds its new
// events as one new archive of the journal and never touches the active journal.
#include "core/records/session_report_event.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

struct SessionHistoryImportPreview {
    std::int64_t newEvents = 0;
    std::int64_t duplicateEvents = 0;
    std::int64_t conflictingEvents = 0;
    std::int64_t invalidRecords = 0;

    bool canImport() const { return conflictingEvents == 0 && invalidRecords == 0; }
    bool operator==(const SessionHistoryImportPreview&) const = default;

    boost::json::value toJson() const;
    // Absent unless all four members are integers.
    static std::optional<SessionHistoryImportPreview> fromJson(const boost::json::value& value);
};

class SessionHistoryArchiveError : public std::runtime_error {
public:
    enum class Kind { rejected, unsafeDestination };

    static SessionHistoryArchiveError rejected(const SessionHistoryImportPreview& preview);
    static SessionHistoryArchiveError unsafeDestination();

    Kind kind() const { return kind_; }
    // The counts of a refusal (all 0 for an unsafe destination).
    const SessionHistoryImportPreview& preview() const { return preview_; }

private:
    SessionHistoryArchiveError(Kind kind, const std::string& message, SessionHistoryImportPreview preview)
        : std::runtime_error(message), kind_(kind), preview_(preview) {}
    Kind kind_;
    SessionHistoryImportPreview preview_;
};

namespace SessionHistoryArchive {

inline constexpr std::string_view format = "corvane.session-history";
inline constexpr std::int64_t version = 1;

// Writes the journal's distinct events to `destination`; returns their number.
// Throws SessionHistoryArchiveError or files::FileError.
std::int64_t exportHistory(const std::filesystem::path& destination, const std::filesystem::path& journal);
// What merge would do, without changing anything. Throws only files::FileError.
SessionHistoryImportPreview previewImport(const std::filesystem::path& backup, const std::filesystem::path& journal);
// Adds the backup's new events to the journal as one new archive file. A dry run
// never refuses; a real merge throws SessionHistoryArchiveError::rejected on any conflict
// or invalid record and then writes nothing.
SessionHistoryImportPreview merge(const std::filesystem::path& backup, const std::filesystem::path& journal,
                                  bool dryRun);

// The checks export and import apply to one event beyond decoding.
bool isValid(const SessionReportEvent& event);
// True when every running total over the events can be formed without overflow.
bool hasSafeTotals(const std::vector<const SessionReportEvent*>& events);
// Throws unsafeDestination for the journal, its lock, its archive names and links.
void validateDestination(const std::filesystem::path& destination, const std::filesystem::path& journal);
// One line of the backup: compact, keys sorted at every depth, no line feed.
std::string encodeSorted(const SessionReportEvent& event);

}  // namespace SessionHistoryArchive

}  // namespace corvane
