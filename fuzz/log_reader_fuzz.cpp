// The encrypted input/output log's readers over a file made from the input: each input line is
// either a record's plaintext, appended through the store (sealed), or raw bytes written into the
// file as they are (damage: not Base64, a torn or foreign line, a line without its line feed).
// The lenient readers hand over exactly the appended records, in order, and count the rest as
// damaged or as lines of another key; the strict reader agrees with them or refuses with the
// store's own error; a prune never takes out a line of another key.
#include "core/records/input_output_log_store.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const std::filesystem::path& folder() {
    static const TemporaryFolder made("log_reader_fuzz");
    return made.path();
}

void writeRaw(const std::filesystem::path& file, std::string_view bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    requireProperty(fd >= 0, "the damage can be written");
    requireProperty(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                    "the damage can be written");
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::filesystem::path file = folder() / InputOutputLogStore::fileName;
    std::filesystem::remove(file);
    InputOutputLogStore store(file, std::string(InputOutputLogStore::keyBytes, 'k'));

    std::vector<InputOutputLogRecord> appended;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const bool lastPiece = newline == std::string_view::npos;
        std::string_view line = rest.substr(0, newline);
        rest = lastPiece ? std::string_view() : rest.substr(newline + 1);
        if (line.empty()) continue;
        const char kind = line.front();
        line.remove_prefix(1);
        if (kind == 'R') {
            try {
                auto record = InputOutputLogRecord::decode(line);
                store.append(record);
                appended.push_back(std::move(record));
            } catch (const json::WriteError&) {
                // a record the writer refuses is never stored
            } catch (const std::exception&) {
                // not a record's plaintext: nothing appended
            }
        } else {
            // Raw damage; the last piece keeps no line feed, so a later append must start a new line.
            writeRaw(file, std::string(line) + (lastPiece ? "" : "\n"));
        }
    }

    const InputOutputLogRead lenient = store.readRecordsSkippingDamaged({});
    requireProperty(lenient.records == appended, "the lenient reader reads back what was appended, in order");
    requireProperty(lenient.openedLines == appended.size(), "only appended lines open");

    std::size_t streamed = 0;
    const InputOutputLogScan scan = store.forEachRecord({}, [&](InputOutputLogRecord&& record) {
        requireProperty(streamed < appended.size() && record == appended[streamed],
                        "the streaming reader hands over what was appended, in order");
        ++streamed;
        return true;
    });
    requireProperty(streamed == appended.size() && scan.damagedLines == lenient.damagedLines &&
                        scan.foreignLines == lenient.foreignLines,
                    "the streaming and the lenient reader agree");

    const std::size_t unopened = lenient.damagedLines + lenient.foreignLines;
    try {
        const auto strict = store.readRecords();
        requireProperty(unopened == 0 && strict == appended,
                        "the strict reader reads a log without damage as the lenient one does");
    } catch (const InputOutputLogStoreError&) {
        requireProperty(unopened != 0, "the strict reader refuses only a damaged log");
    } catch (const InputOutputLogDecryptionError&) {
        requireProperty(unopened != 0, "the strict reader refuses only a damaged log");
    }

    // Nothing has expired at the epoch's start but what the input dates before it.
    const auto pruned = store.pruneExpired(dates::TimePoint{}, false);
    if (pruned.setAside) {
        requireProperty(lenient.openedLines == 0, "only a log of which no line opens is set aside");
        for (const auto& copy : store.unreadableCopies()) std::filesystem::remove(copy);
    } else {
        requireProperty(store.readRecordsSkippingDamaged({}).foreignLines == lenient.foreignLines,
                        "a prune keeps every line of another key");
    }
    return 0;
}
