// The session-history backup over any journal and any backup, in a folder of their own:
// - a dry run changes nothing, and a merge does what its dry run said;
// - a refused merge leaves every file of the history as it was;
// - a merged backup merged again is all duplicates and writes nothing;
// - an exported history merges into itself as all duplicates, and into an empty one as the same
//   events, whose own export merges into the first history as all duplicates again.
//
// The input is a flags byte, then the journal, the backup's lines and an archive of the journal,
// separated by lines "%%". Unless flag 1 asks for them as written, the backup's lines are events
// between a header and a footer this target writes, as no fuzzer could forge a digest.
#include "fuzz_support.hpp"

#include "core/format/digest.hpp"
#include "core/format/json.hpp"
#include "core/records/session_history_archive.hpp"
#include "core/records/session_report_store.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr std::uint8_t rawBackup = 1;
constexpr std::uint8_t withArchive = 2;
constexpr std::string_view separator = "\n%%\n";

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    requireProperty(out.good(), "the input's files can be written");
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of a history folder but the lock file, which any operation creates.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".lock")) continue;
        files[name] = readFile(entry.path());
    }
    return files;
}

std::vector<std::string_view> split(std::string_view text, std::string_view by, std::size_t most) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < most) {
        const auto at = text.find(by);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + by.size());
    }
    parts.push_back(text);
    return parts;
}

// The backup a careful writer makes of these event lines: header, the lines, count and digest.
std::string wrapped(std::string_view events) {
    std::string body;
    std::int64_t count = 0;
    for (std::size_t start = 0; start < events.size();) {
        auto end = events.find('\n', start);
        if (end == std::string_view::npos) end = events.size();
        body.append(events.substr(start, end - start)).push_back('\n');
        ++count;
        start = end + 1;
    }
    constexpr json::WriteOptions sorted{false, true, true, true};
    const boost::json::object header{{"format", SessionHistoryArchive::format},
                                     {"metadataOnly", true},
                                     {"version", SessionHistoryArchive::version}};
    const boost::json::object footer{{"eventCount", count}, {"sha256", sha256Hex(body)}};
    return json::write(header, sorted) + "\n" + body + json::write(footer, sorted) + "\n";
}

// The refusal of a merge or an export; a refusal of another kind is a fault.
template <typename Operation>
std::optional<SessionHistoryImportPreview> refusalOf(Operation operation) {
    try {
        operation();
    } catch (const SessionHistoryArchiveError& error) {
        requireProperty(error.kind() == SessionHistoryArchiveError::Kind::rejected, "a refusal is a rejection");
        return error.preview();
    }
    return std::nullopt;
}

// A merge that must go through.
SessionHistoryImportPreview merged(const fs::path& backup, const fs::path& journal, const char* what) {
    SessionHistoryImportPreview preview;
    requireProperty(!refusalOf([&] { preview = SessionHistoryArchive::merge(backup, journal, false); }), what);
    return preview;
}

std::vector<SessionReportEvent> byID(std::vector<SessionReportEvent> events) {
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.id.bytes < b.id.bytes; });
    return events;
}

void mergeProperties(const fs::path& backup, const fs::path& journal) {
    const auto folder = journal.parent_path();
    const auto before = snapshot(folder);
    const auto preview = SessionHistoryArchive::previewImport(backup, journal);
    requireProperty(snapshot(folder) == before, "a dry run changes nothing");

    if (!preview.canImport()) {
        const auto refused = refusalOf([&] { SessionHistoryArchive::merge(backup, journal, false); });
        requireProperty(refused && *refused == preview, "a merge is refused as its dry run said");
        requireProperty(snapshot(folder) == before, "a refused merge writes nothing");
        return;
    }
    requireProperty(merged(backup, journal, "a merge its dry run allows goes through") == preview,
                    "a merge does what its dry run said");
    const auto after = snapshot(folder);
    requireProperty(after.size() == before.size() + (preview.newEvents > 0 ? 1 : 0),
                    "a merge adds one archive, and only with new events");
    for (const auto& [name, bytes] : before) {
        const auto kept = after.find(name);
        requireProperty(kept != after.end() && kept->second == bytes, "a merge changes no file of the history");
    }

    const SessionHistoryImportPreview allDuplicates{0, preview.newEvents + preview.duplicateEvents, 0, 0};
    requireProperty(merged(backup, journal, "the same backup merges twice") == allDuplicates,
                    "the same backup merged twice is all duplicates");
    requireProperty(snapshot(folder) == after, "a merge of nothing new writes nothing");
}

void exportProperties(const fs::path& root, const fs::path& journal) {
    const auto exported = root / "export.cvhistory";
    const auto before = snapshot(journal.parent_path());
    std::int64_t count = 0;
    if (refusalOf([&] { count = SessionHistoryArchive::exportHistory(exported, journal); })) {
        requireProperty(!fs::exists(exported), "a refused export leaves no backup");
        requireProperty(snapshot(journal.parent_path()) == before, "a refused export changes nothing");
        return;
    }
    requireProperty(snapshot(journal.parent_path()) == before, "an export changes nothing");

    const auto fresh = root / "fresh" / "session-report.jsonl";
    const SessionHistoryImportPreview allNew{count, 0, 0, 0};
    requireProperty(merged(exported, fresh, "an export merges into an empty history") == allNew,
                    "an export merges into an empty history as all new");
    requireProperty(byID(SessionReportStore::readEvents(fresh)) == byID(SessionReportStore::readEvents(journal)),
                    "an export merges into an empty history as the same events");

    const SessionHistoryImportPreview allDuplicates{0, count, 0, 0};
    requireProperty(merged(exported, journal, "an export merges into its own history") == allDuplicates,
                    "an export merges into its own history as all duplicates");
    // Not byte for byte: a zero written "-0" reads back as 0, the same value.
    const auto again = root / "again.cvhistory";
    requireProperty(SessionHistoryArchive::exportHistory(again, fresh) == count,
                    "a restored history exports as many events");
    requireProperty(merged(again, journal, "the export of a restored history merges into the original") ==
                        allDuplicates,
                    "the export of a restored history is all duplicates of the original");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const auto parts = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), separator, 3);

    const TemporaryFolder folder("history_import_fuzz");
    const auto journal = folder.path() / "history" / "session-report.jsonl";
    fs::create_directories(journal.parent_path());
    writeFile(journal, parts[0]);
    if ((flags & withArchive) && parts.size() > 2) {
        writeFile(journal.parent_path() / "session-report.archive.fuzz.jsonl", parts[2]);
    }
    const auto backup = folder.path() / "backup.cvhistory";
    const std::string_view lines = parts.size() > 1 ? parts[1] : std::string_view();
    writeFile(backup, (flags & rawBackup) ? std::string(lines) : wrapped(lines));
    try {
        mergeProperties(backup, journal);
        exportProperties(folder.path(), journal);
    } catch (const std::exception& error) {
        // Refusals are taken by the checks; anything else thrown is a fault.
        std::fprintf(stderr, "%s\n", error.what());
        brokenProperty("nothing throws but a merge's or an export's refusal");
    }
    return 0;
}
