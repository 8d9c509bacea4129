// The line stores (session journal, input/output log) as a disk that fills up leaves them: some
// appends fail part-way through their line. Each is taken back whole, so no fragment is left to
// glue itself to a later line or to make every later history export refuse the journal.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include "core/platform/files.hpp"
#include "core/platform/process_identity.hpp"
#include "core/records/input_output_log_store.hpp"
#include "core/records/session_history_archive.hpp"
#include "core/records/session_report_store.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

enum class Fault { smallTmpfs, fileSizeLimit };

// About 3 KB an entry, as the exchanges of the original report.
const std::string body(3000, 'o');
const std::string logKey(32, '\x42');

// One line store as the test drives it: append an entry by its label, read the labels back.
struct LineStore {
    const char* name;
    std::function<fs::path(const fs::path& home)> file;
    std::function<void(const fs::path& file, const std::string& label)> append;
    // Every label in file order; fails when any line does not read back.
    std::function<std::vector<std::string>(const fs::path& file)> labels;
};

std::vector<std::string> journalLabels(const fs::path& journal) {
    std::vector<std::string> labels;
    for (const auto& line : testing::lines(testing::readAll(journal))) {
        const auto event = SessionReportEvent::decodeLine(line);
        if (!event) throw std::runtime_error("a journal line does not decode: " + line.substr(0, 80));
        labels.push_back(event->record.model);
    }
    return labels;
}

const std::vector<LineStore>& lineStores() {
    static const std::vector<LineStore> stores = {
        {"journal", [](const fs::path& home) { return home / "journal" / "session-report.jsonl"; },
         [](const fs::path& journal, const std::string& label) {
             SessionReportEvent event;
             event.id = Uuid::random();
             event.source = "cli";
             event.sessionID = "9B2E0C9E-7F5C-4C59-9B43-3B4B5F0C2E11";
             event.record.timestamp = *dates::parseIso8601("2026-03-01T12:00:00Z");
             event.record.model = label;
             event.record.path = "/v1/messages/" + body;
             event.record.durationSeconds = 0.5;
             SessionReportStore::append(event, journal);
         },
         journalLabels},
        {"input/output log", [](const fs::path& home) { return home / "log" / "records.jsonl.enc"; },
         [](const fs::path& log, const std::string& label) {
             InputOutputLogRecord record;
             record.id = Uuid::random();
             record.timestamp = *dates::parseIso8601("2026-03-01T12:00:00Z");
             record.source = "cli";
             record.path = "/v1/messages";
             record.model = label;
             record.provider = "openrouter";
             record.output = InputOutputLogContent::utf8(body);
             InputOutputLogStore(log, logKey).append(record);
         },
         [](const fs::path& log) {
             std::vector<std::string> labels;
             for (const auto& record : InputOutputLogStore(log, logKey).readRecords()) labels.push_back(record.model);
             return labels;
         }},
    };
    return stores;
}

class LineStoreFullDiskTest : public ::testing::TestWithParam<std::tuple<std::size_t, Fault>> {
protected:
    testing::TempHome home;
};

TEST_P(LineStoreFullDiskTest, AppendsThatFailPartWayLeaveNoFragmentAndLaterAppendsAndReadsGoOn) {
    constexpr int cannotIsolate = 77;
    constexpr int nothingFailed = 78;
    const auto& store = lineStores().at(std::get<0>(GetParam()));
    const Fault fault = std::get<1>(GetParam());
    SCOPED_TRACE(store.name);
    const auto file = store.file(home.root());
    const auto folder = file.parent_path();
    fs::create_directories(folder);
    const auto copy = home.root() / "after-the-run";

    const int status = testing::runInChild([&] {
        if (fault == Fault::smallTmpfs && !testing::mountSmallTmpfs(folder)) return cannotIsolate;
        // As every program of ours starts: a write past the limit then fails with EFBIG.
        processes::hardenAtStart();
        for (int index = 0; index < 3; ++index) store.append(file, "before-" + std::to_string(index));

        const auto filler = folder / "filler";
        rlimit original{};
        ::getrlimit(RLIMIT_FSIZE, &original);
        if (fault == Fault::smallTmpfs) {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        } else {
            rlimit limited = original;
            limited.rlim_cur = fs::file_size(file) + 1000;  // room for part of one line
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        int failed = 0;
        for (int index = 0; index < 10; ++index) {
            try {
                store.append(file, "during-" + std::to_string(index));
            } catch (const std::exception&) {
                ++failed;
            }
        }
        if (fault == Fault::smallTmpfs) {
            fs::remove(filler);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &original);
        }
        for (int index = 0; index < 3; ++index) store.append(file, "after-" + std::to_string(index));
        // The tmpfs goes with this child: keep what it holds.
        files::writeAtomically(copy, testing::fileBytes(file).value_or(""));
        return failed == 0 ? nothingFailed : 0;
    });
    if (status == cannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_NE(status, nothingFailed) << "the disk never filled up";
    ASSERT_EQ(status, 0);

    fs::copy_file(copy, file, fs::copy_options::overwrite_existing);
    if (std::get<0>(GetParam()) == 0) {
        // A backup of the journal is still made: no fragment makes the export refuse it.
        EXPECT_NO_THROW(SessionHistoryArchive::exportHistory(home.root() / "backup.cvhistory", file));
    }
    // Every line reads back: none is cut off, none holds two entries.
    const auto labels = store.labels(file);
    EXPECT_EQ(labels.size(), testing::lines(testing::readAll(file)).size());
    std::vector<std::string> expected = {"before-0", "before-1", "before-2"};
    for (const auto& label : labels)
        if (label.starts_with("during-")) expected.push_back(label);  // those that fitted may stay
    for (const auto* label : {"after-0", "after-1", "after-2"}) expected.push_back(label);
    EXPECT_EQ(labels, expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, LineStoreFullDiskTest,
                         ::testing::Combine(::testing::Values(0u, 1u),
                                            ::testing::Values(Fault::smallTmpfs, Fault::fileSizeLimit)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 0 ? "Journal" : "InputOutputLog") +
                                    (std::get<1>(info.param) == Fault::smallTmpfs ? "SmallTmpfs" : "FileSizeLimit");
                         });

}  // namespace
}  // namespace corvane
