/*
 * Exports the session journal to one backup file and imports such backups back as a new journal
 * archive. A backup is a header line, then one encodeSorted event per line, then a footer holding
 * the event count and the SHA-256 of those event lines with their newlines. Both directions read
 * the journal under SessionReportStore's journal lock and check every event with isValid. They
 * classify events by id as new, duplicate or conflicting, and require that the totals fit before
 * anything is written. Every file goes through publish(), a temporary file renamed into place, and
 * merge never rewrites the active journal.
 */
#include "core/records/session_history_archive.hpp"

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"
#include "core/format/sha256_stream.hpp"
#include "core/platform/files.hpp"
#include "core/records/session_report_store.hpp"

#include <boost/json/object.hpp>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace corvane {

namespace {

constexpr json::WriteOptions sortedEncoder{false, true, true, true};
// Durations at or past this many seconds cannot be counted in milliseconds.
constexpr double maximumDurationSeconds = 9223372036854776.0;
// LineWriter flushes once its buffer reaches this size. A longer line is still appended whole
// before that flush.
constexpr std::size_t writeBufferBytes = 65536;

using EventMap = std::unordered_map<std::string, const SessionReportEvent*>;

// The raw UUID bytes as a hashable key, so ids compare byte for byte whatever case their text had.
std::string idKey(const Uuid& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

// A zero errno is replaced by EIO, so a FileError never carries "no error".
[[noreturn]] void fail(const std::string& message, int error) {
    throw files::FileError(message, error == 0 ? EIO : error);
}

// `invalid` counts each line that could not be read, did not decode or failed isValid. Those lines
// are dropped and never reach `events`.
struct Events {
    std::vector<SessionReportEvent> events;
    std::int64_t invalid = 0;
};

// The journal's events with validation; the caller holds the journal lock.
Events readStore(const std::filesystem::path& journal) {
    Events result;
    for (const auto& file : SessionReportStore::journalFiles(journal)) {
        // forEachLine passes an empty optional for a line it could not deliver, and that line
        // counts as invalid.
        SessionReportStore::forEachLine(file, [&](std::optional<std::string_view> line) {
            if (!line) {
                ++result.invalid;
                return;
            }
            // Blank lines are skipped here without being counted, unlike in parseBackup, where
            // each one counts as invalid.
            if (line->empty()) return;
            auto event = SessionReportEvent::decodeLine(*line);
            if (!event || !SessionHistoryArchive::isValid(*event)) {
                ++result.invalid;
                return;
            }
            result.events.push_back(std::move(*event));
        });
    }
    return result;
}

// format, version and a true metadataOnly must all match. A header with metadataOnly false,
// another version or a missing key is refused like no header.
bool isHeader(std::string_view line) {
    const auto object = json::tryParseObject(line);
    if (!object) return false;
    try {
        return json::requiredString(*object, "format") == SessionHistoryArchive::format &&
               json::requiredInt(*object, "version") == SessionHistoryArchive::version &&
               json::requiredBool(*object, "metadataOnly");
    } catch (const json::DecodeError&) {
        return false;
    }
}

struct Footer {
    std::int64_t eventCount = 0;
    std::string sha256;
};

std::optional<Footer> decodeFooter(std::string_view line) {
    const auto object = json::tryParseObject(line);
    if (!object) return std::nullopt;
    const auto* count = object->if_contains("eventCount");
    const auto* digest = object->if_contains("sha256");
    // The sha256 member must be a string. eventCount goes through requiredInt, whose DecodeError
    // for a non-integer means "not a footer".
    if (!count || !digest || !digest->is_string()) return std::nullopt;
    try {
        return Footer{json::requiredInt(*object, "eventCount"), std::string(digest->get_string())};
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// A header-less or tampered backup is still read, so a dry run can say how much is usable.
Events parseBackup(const std::filesystem::path& backup) {
    // Each defect adds one to `invalid`: a blank or unreadable line, a wrong header, a line after
    // the footer, a footer whose count or digest disagrees, an event that fails to decode or
    // validate, and a missing footer. Good events are collected regardless.
    Events result;
    Sha256Stream hash;
    std::int64_t linesSeen = 0;
    std::int64_t eventLines = 0;
    bool footerSeen = false;
    SessionReportStore::forEachLine(backup, [&](std::optional<std::string_view> line) {
        // linesSeen counts blank and unreadable lines too, so only the file's very first line is
        // ever treated as the header.
        ++linesSeen;
        if (!line || line->empty()) {
            ++result.invalid;
            return;
        }
        if (linesSeen == 1) {
            if (!isHeader(*line)) ++result.invalid;
            return;
        }
        if (footerSeen) {
            ++result.invalid;
            return;
        }
        if (auto footer = decodeFooter(*line)) {
            footerSeen = true;
            // The digest covers exactly the event lines before the footer, each followed by "\n",
            // as exportHistory hashes them. For example, two events give eventCount 2 and the hash
            // of "e1\ne2\n".
            if (footer->eventCount != eventLines || footer->sha256 != hash.hexDigest()) ++result.invalid;
            return;
        }
        ++eventLines;
        // Hashed before decoding, so a line that fails to decode still enters the digest and is
        // still counted in eventLines.
        hash.update(*line);
        hash.update("\n");
        auto event = SessionReportEvent::decodeLine(*line);
        if (!event || !SessionHistoryArchive::isValid(*event)) {
            ++result.invalid;
            return;
        }
        result.events.push_back(std::move(*event));
    }, "the backup");
    if (!footerSeen) ++result.invalid;
    return result;
}

// Events whose id is unknown to `existing` (and to each other) are new; the rest are
// duplicates or conflicts. `existing` itself is left as it is.
std::vector<const SessionReportEvent*> classify(const std::vector<SessionReportEvent>& events,
                                                const EventMap& existing, SessionHistoryImportPreview& preview) {
    // The first occurrence of an id wins. A later event equal to it is a duplicate, and an unequal
    // one is a conflict. For example, [A, A, A'] against an empty map gives 1 new, 1 duplicate and
    // 1 conflict. The returned pointers point into `events`, which must outlive them.
    std::vector<const SessionReportEvent*> fresh;
    EventMap added;
    for (const auto& event : events) {
        const auto key = idKey(event.id);
        const SessionReportEvent* known = nullptr;
        if (auto it = existing.find(key); it != existing.end()) {
            known = it->second;
        } else if (auto it2 = added.find(key); it2 != added.end()) {
            known = it2->second;
        }
        if (known) {
            if (*known == event) {
                ++preview.duplicateEvents;
            } else {
                ++preview.conflictingEvents;
            }
            continue;
        }
        added.emplace(key, &event);
        ++preview.newEvents;
        fresh.push_back(&event);
    }
    return fresh;
}

// Buffered line writer over a descriptor.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    // Lines gather in memory and are written once the buffer reaches writeBufferBytes. flush()
    // must be called at the end, or the remaining lines are never written.
    void line(std::string_view text) {
        buffer_.append(text);
        buffer_.push_back('\n');
        if (buffer_.size() >= writeBufferBytes) flush();
    }
    void flush() {
        files::writeAll(fd_, buffer_);
        buffer_.clear();
    }

private:
    int fd_;
    std::string buffer_;
};

// Writes a hidden temporary file beside the destination and renames it into place,
// so a reader sees the old file or the complete new one.
void publish(const std::filesystem::path& destination, const std::function<void(LineWriter&)>& writeContents) {
    auto directory = destination.parent_path();
    // A bare file name has no parent, so "." keeps the temporary in the destination's own
    // directory, where rename replaces the file in one step.
    if (directory.empty()) directory = ".";
    const auto temporary = directory / (".history-" + Uuid::random().upper() + ".tmp");
    // O_EXCL with O_NOFOLLOW refuses any existing file or link at the temporary name, and mode
    // 0600 leaves it readable only by its owner.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("Could not create " + temporary.string(), errno);
    bool renamed = false;
    try {
        LineWriter writer(fd);
        writeContents(writer);
        writer.flush();
        // The data is forced to disk before the rename, so the destination never names a file
        // whose content was not yet written.
        if (::fsync(fd) != 0) fail("Could not write " + temporary.string(), errno);
        if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            fail("Could not move the backup into place at " + destination.string(), errno);
        }
        renamed = true;
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (!renamed) ::unlink(temporary.c_str());
}

// Makes the path absolute and lexically normalised without resolving links. If absolute() fails,
// the path as given is normalised instead.
std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// Also resolves links in the parts of the path that exist. On error it falls back to the
// standardized form.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto result = std::filesystem::weakly_canonical(standardized(path), error);
    return error ? standardized(path) : result.lexically_normal();
}

// True for the journal itself, its lock file, or any name in the journal's directory that
// SessionReportStore treats as one of its archives.
bool collidesWithJournal(const std::filesystem::path& destination, const std::filesystem::path& journal) {
    if (destination == journal) return true;
    if (destination == SessionReportStore::lockURL(journal)) return true;
    return destination.parent_path() == journal.parent_path() &&
           SessionReportStore::isArchiveName(destination.filename().string(), SessionReportStore::baseName(journal));
}

SessionHistoryArchiveError rejectedWith(const SessionHistoryImportPreview& preview) {
    return SessionHistoryArchiveError::rejected(preview);
}

}  // namespace

boost::json::value SessionHistoryImportPreview::toJson() const {
    return boost::json::object{{"newEvents", newEvents},
                               {"duplicateEvents", duplicateEvents},
                               {"conflictingEvents", conflictingEvents},
                               {"invalidRecords", invalidRecords}};
}

// A missing or non-integer count makes the whole preview absent.
std::optional<SessionHistoryImportPreview> SessionHistoryImportPreview::fromJson(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    try {
        return SessionHistoryImportPreview{
            json::requiredInt(*object, "newEvents"), json::requiredInt(*object, "duplicateEvents"),
            json::requiredInt(*object, "conflictingEvents"), json::requiredInt(*object, "invalidRecords")};
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

SessionHistoryArchiveError SessionHistoryArchiveError::rejected(const SessionHistoryImportPreview& preview) {
    // For example, 2 conflicts and 0 invalid records give "History was not changed: 2 conflicting
    // and 0 invalid records."
    return SessionHistoryArchiveError(Kind::rejected,
                                      "History was not changed: " + std::to_string(preview.conflictingEvents) +
                                          " conflicting and " + std::to_string(preview.invalidRecords) +
                                          " invalid records.",
                                      preview);
}

SessionHistoryArchiveError SessionHistoryArchiveError::unsafeDestination() {
    return SessionHistoryArchiveError(
        Kind::unsafeDestination, "Choose a backup destination outside the session journal and its archive filenames.",
        {});
}

namespace SessionHistoryArchive {

// The size check, the export digest and the archive lines all use this one encoding, so the limit
// and the hash refer to the same text.
std::string encodeSorted(const SessionReportEvent& event) { return event.encodedLine(sortedEncoder); }

bool isValid(const SessionReportEvent& event) {
    try {
        // The +1 accounts for the newline each stored line ends with. An event that cannot be
        // encoded at all is invalid.
        if (encodeSorted(event).size() + 1 > SessionReportStore::maximumEventBytes) return false;
    } catch (const json::WriteError&) {
        return false;
    }
    if (event.schemaVersion != 1 && event.schemaVersion != 2) return false;
    if (event.source.empty() || event.sessionID.empty()) return false;
    const auto& record = event.record;
    if (record.promptTokens < 0 || record.completionTokens < 0) return false;
    for (const auto& count : {record.promptCacheHitTokens, record.promptCacheMissTokens, record.promptCacheWriteTokens}) {
        if (count && *count < 0) return false;
    }
    const double duration = record.durationSeconds;
    // This is the same range that durationMilliseconds can represent.
    if (!std::isfinite(duration) || duration < 0 || duration >= maximumDurationSeconds) return false;
    // Backups and merged archives hold whole seconds: an event with a fraction would come back as
    // another event, and the same backup imported twice would conflict with itself.
    if (dates::hasFraction(record.timestamp)) return false;
    if (record.providerReportedCostUSD &&
        (!std::isfinite(*record.providerReportedCostUSD) || *record.providerReportedCostUSD < 0)) {
        return false;
    }
    return true;
}

bool hasSafeTotals(const std::vector<const SessionReportEvent*>& events) {
    // Adds up across the events what a report would total, and refuses the set if any int64 sum
    // would overflow or any cost sum stops being finite. Prompt and completion tokens share one
    // total, while cache tokens, milliseconds and receipt tokens each have their own.
    std::int64_t tokens = 0, cacheTokens = 0, milliseconds = 0, receiptTokens = 0;
    double receiptCost = 0, cost = 0;
    const auto add = [](std::int64_t& total, std::int64_t amount) {
        return !__builtin_add_overflow(total, amount, &total);
    };
    for (const auto* event : events) {
        const auto& record = event->record;
        if (!add(tokens, record.promptTokens) || !add(tokens, record.completionTokens)) return false;
        for (const auto& count :
             {record.promptCacheHitTokens, record.promptCacheMissTokens, record.promptCacheWriteTokens}) {
            if (count && !add(cacheTokens, *count)) return false;
        }
        const double duration = record.durationSeconds;
        if (!std::isfinite(duration) || duration < 0 || duration >= maximumDurationSeconds) return false;
        // Rounded the way durationMilliseconds rounds; for example, 2.5 s adds 2500.
        const double rounded = std::round(duration * 1000.0);
        if (rounded >= 9223372036854775808.0) return false;
        if (!add(milliseconds, static_cast<std::int64_t>(rounded))) return false;
        if (record.serverToolCalls) {
            for (const auto& receipt : *record.serverToolCalls) {
                for (const auto& count : {receipt.promptTokens, receipt.completionTokens}) {
                    if (!count) continue;
                    // Receipt counts are sign-checked here because isValid does not look at
                    // receipts.
                    if (*count < 0 || !add(receiptTokens, *count)) return false;
                }
                const double receiptCostUSD = receipt.providerReportedCostUSD.value_or(0);
                if (!std::isfinite(receiptCostUSD) || receiptCostUSD < 0) return false;
                receiptCost += receiptCostUSD;
                if (!std::isfinite(receiptCost)) return false;
            }
        }
        cost += record.providerReportedCostUSD.value_or(0);
        if (!std::isfinite(cost)) return false;
    }
    return true;
}

// First refuses a link at the destination itself. Then the lexical and link-resolved forms of
// destination and journal are compared pairwise, so a relative path or a linked directory cannot
// stand for the journal, its lock or its archive names. Existing archives are also compared after
// resolution.
void validateDestination(const std::filesystem::path& destination, const std::filesystem::path& journal) {
    struct stat info {};
    if (::lstat(destination.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        throw SessionHistoryArchiveError::unsafeDestination();
    }
    const std::filesystem::path destinations[] = {standardized(destination), resolved(destination)};
    const std::filesystem::path journals[] = {standardized(journal), resolved(journal)};
    for (const auto& d : destinations) {
        for (const auto& j : journals) {
            if (collidesWithJournal(d, j)) throw SessionHistoryArchiveError::unsafeDestination();
        }
    }
    const auto resolvedDestination = resolved(destination);
    for (const auto& archive : SessionReportStore::archiveURLs(journal)) {
        if (resolved(archive) == resolvedDestination) throw SessionHistoryArchiveError::unsafeDestination();
    }
}

std::int64_t exportHistory(const std::filesystem::path& destination, const std::filesystem::path& journal) {
    // The destination is checked before the lock is taken. Under the lock, any invalid or
    // conflicting record refuses the export. The result is the number of distinct events written.
    validateDestination(destination, journal);
    return SessionReportStore::withJournalLock(journal, [&]() -> std::int64_t {
        const Events store = readStore(journal);
        SessionHistoryImportPreview preview;
        preview.invalidRecords = store.invalid;
        // With an empty map, repeated ids within the journal are counted and dropped, so each id
        // is exported once.
        const auto distinct = classify(store.events, {}, preview);
        if (!hasSafeTotals(distinct)) ++preview.invalidRecords;
        if (preview.conflictingEvents != 0 || preview.invalidRecords != 0) throw rejectedWith(preview);

        publish(destination, [&](LineWriter& out) {
            boost::json::object header{{"format", format}, {"metadataOnly", true}, {"version", version}};
            out.line(json::write(header, sortedEncoder));
            Sha256Stream hash;
            for (const auto* event : distinct) {
                const std::string line = encodeSorted(*event);
                hash.update(line);
                hash.update("\n");
                out.line(line);
            }
            // eventCount equals the number of event lines just written, which is what parseBackup
            // compares it against.
            boost::json::object footer{{"eventCount", static_cast<std::int64_t>(distinct.size())},
                                       {"sha256", hash.hexDigest()}};
            out.line(json::write(footer, sortedEncoder));
        });
        return static_cast<std::int64_t>(distinct.size());
    });
}

SessionHistoryImportPreview merge(const std::filesystem::path& backup, const std::filesystem::path& journal,
                                  bool dryRun) {
    // The backup is read and checked outside the journal lock; only the journal read and the write
    // happen under it.
    const Events incoming = parseBackup(backup);
    return SessionReportStore::withJournalLock(journal, [&] {
        const Events store = readStore(journal);
        SessionHistoryImportPreview preview;
        preview.invalidRecords = store.invalid + incoming.invalid;

        EventMap known;
        for (const auto& event : store.events) {
            // For a repeated id within the journal, an unequal copy counts as a conflict. The
            // later copy replaces the earlier one in `known`, so incoming events are compared
            // against the last copy.
            auto [it, inserted] = known.try_emplace(idKey(event.id), &event);
            if (!inserted) {
                if (!(*it->second == event)) ++preview.conflictingEvents;
                it->second = &event;
            }
        }
        const auto fresh = classify(incoming.events, known, preview);

        std::vector<const SessionReportEvent*> all;
        all.reserve(known.size() + fresh.size());
        // Totals are checked over the journal's distinct events plus the fresh ones, which is the
        // history as it would be after the import.
        for (const auto& [key, event] : known) all.push_back(event);
        all.insert(all.end(), fresh.begin(), fresh.end());
        if (!hasSafeTotals(all)) ++preview.invalidRecords;

        // A dry run returns the counts even when canImport() would refuse them, and writes
        // nothing.
        if (dryRun) return preview;
        if (!preview.canImport()) throw rejectedWith(preview);
        // When there is nothing new, no file is written, so a backup imported a second time shows
        // only duplicates.
        if (!fresh.empty()) {
            // The new events become an archive of their own; the active journal is never touched.
            publish(SessionReportStore::freshArchiveURL(journal), [&](LineWriter& out) {
                for (const auto* event : fresh) out.line(encodeSorted(*event));
            });
        }
        return preview;
    });
}

// Runs the same merge with dryRun set: the counts are taken under the lock, and no file is
// written.
SessionHistoryImportPreview previewImport(const std::filesystem::path& backup, const std::filesystem::path& journal) {
    return merge(backup, journal, true);
}

}  // namespace SessionHistoryArchive

}  // namespace corvane
