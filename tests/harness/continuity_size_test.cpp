// What a session writes always fits what its readers take: observations bounded in bytes, the
// state within the read cap, an oversized state of an older writer still read, and a journal of
// any length read in bounded memory.
#include "continuity_fixture.hpp"

#include "harness/core/continuity/navigator.hpp"
#include "harness/core/error.hpp"
#include "harness/core/continuity/threads.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "support/child_process.hpp"
#include "support/resident_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace wayloft::testing {
namespace {

using corvane::testing::readAll;
using corvane::testing::writeRaw;

const Uuid kID = *Uuid::parse("5e1f0c2a-9b7d-4c3e-8a6f-2d4b1e0c9a87");

// The planning files an observation quotes: the fixed files and three dated documents in each
// dated folder.
std::vector<std::string> planningFiles() {
    std::vector<std::string> names{"AGENTS.md", "CLAUDE.md", "README.md", "docs/DEVLOG-EXPRESS.md", "docs/STATE.md",
                                   "docs/COURSE.md"};
    for (const char* folder : {"docs/waypoints", "docs/session-punch-cards/punch-outs", "docs/Roadmaps/active"})
        for (const char* day : {"2026-01-01.md", "2026-02-01.md", "2026-03-01.md"})
            names.push_back(std::string(folder) + "/" + day);
    return names;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

class ContinuitySizeTest : public ContinuityFixture {
protected:
    std::size_t stateBytes(const Uuid& id) const { return fs::file_size(sessionFile(id, "state.json")); }
    std::vector<std::string> journalLines(const Uuid& id) const {
        return corvane::testing::lines(readAll(sessionFile(id, "journal.jsonl")));
    }
    bool listed(const Uuid& id) const {
        const auto threads = WayloftThreads::list(paths());
        return std::any_of(threads.begin(), threads.end(), [&](const WayloftThread& t) { return t.id == id; });
    }
    void recordIntent(const Uuid& id, const std::string& text) {
        ContinuityRecordRequest request;
        request.text = text;
        store.record(id, request);
    }
};

// Fifteen planning files of 20,000 CJK characters: every entry quotes each, and after more
// entries than the state can hold whole, the state still fits its reader, the oldest evidence
// went first, and the thread is read, listed and continued.
TEST_F(ContinuitySizeTest, ManyPlanningFilesAndEntriesStayWithinTheStateCap) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : planningFiles()) files.emplace_back(name, repeated("\u6f22\u5b57", 10000) + "\n");
    const fs::path repository = makeRepository("cjk", files);

    constexpr int entries = 40;
    store.enter(kID, repository, WayloftHarness::claudeCode, "c", "harness-entry", true);
    recordIntent(kID, "keep the build green");
    for (int entry = 1; entry < entries; ++entry)
        store.enter(kID, repository, WayloftHarness::claudeCode, "c", "harness-entry", false);

    EXPECT_LE(stateBytes(kID), files::kStateFileBytes);
    const auto lines = journalLines(kID);
    ASSERT_EQ(lines.size(), entries + 1u) << "the journal keeps every record";
    for (const auto& line : lines) EXPECT_LT(line.size(), 200u << 10) << "one observation is bounded in bytes";

    const auto state = savedState(kID);
    const auto& evidence = state.at("evidence").as_array();
    EXPECT_LT(evidence.size(), static_cast<std::size_t>(entries)) << "the oldest evidence made room";
    EXPECT_EQ(evidence.back().at("id"), boost::json::parse(lines.back()).as_object().at("id"));
    EXPECT_EQ(state.at("intent").as_array().size(), 1u) << "evidence goes before intent";

    const AnyJSON read = BearingsSession::read(paths(), kID);
    EXPECT_TRUE(read.toJSON().is_object());
    EXPECT_TRUE(listed(kID));
    std::string notice;
    EXPECT_EQ(BearingsSession::resolve(paths(), repository, std::nullopt, true, false, &notice), kID);
    EXPECT_EQ(notice, "");
}

// A planning file's excerpt is bounded in written bytes as well as in characters, whatever the
// file holds: one character of 500,000 combining marks, control characters that the writer
// escapes six times over, plain text that fits whole.
TEST_F(ContinuitySizeTest, EachExcerptIsBoundedInWrittenBytes) {
    struct Case {
        std::string file, text;
        bool whole;
    };
    const Case cases[] = {
        {"CLAUDE.md", "a" + repeated("\u0301", 500000), false},
        {"README.md", std::string(100000, '\x01'), false},
        {"docs/STATE.md", repeated("plain text\n", 500), true},
        {"docs/COURSE.md", "a" + repeated("\u0301", 500000), false},
        {"docs/DEVLOG-EXPRESS.md", "a" + repeated("\u0301", 500000), false},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& c : cases) files.emplace_back(c.file, c.text);
    const fs::path repository = makeRepository("hostile", files);

    for (int entry = 0; entry < 3; ++entry)
        store.enter(kID, repository, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
    EXPECT_LE(stateBytes(kID), files::kStateFileBytes);

    const auto sources = savedState(kID).at("evidence").as_array().back().at("sources").as_array();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto source = std::find_if(sources.begin(), sources.end(), [&](const boost::json::value& s) {
            return s.at("path").as_string().ends_with(c.file);
        });
        ASSERT_NE(source, sources.end());
        const std::string excerpt(source->at("excerpt").as_string());
        EXPECT_LE(writeJSON(boost::json::value(excerpt)).size(), (24u << 10) + 2);
        EXPECT_TRUE(c.text.starts_with(excerpt));
        EXPECT_EQ(excerpt == c.text, c.whole);
    }
}

// A state that an older writer let grow past the read cap: it is still read (from its journal)
// by every reader and the next write brings it back within the cap.
TEST_F(ContinuitySizeTest, AStateOverTheCapIsReadAndTrimmedOnTheNextWrite) {
    const fs::path repository = makeRepository("site");
    store.enter(kID, repository, WayloftHarness::claudeCode, "c", "harness-entry", true);
    recordIntent(kID, "ship the site");
    store.enter(kID, repository, WayloftHarness::claudeCode, "c", "harness-entry", false);

    auto state = savedState(kID);
    auto& evidence = state.at("evidence").as_array();
    boost::json::object old = evidence.front().as_object();
    old["sources"] = boost::json::array{boost::json::object{{"path", "README.md"}, {"excerpt", std::string(100000, 'x')}}};
    for (int copy = 0; copy < 60; ++copy) evidence.insert(evidence.begin(), old);
    writeState(kID, writeJSON(state, {.sortedKeys = true}));
    ASSERT_GT(stateBytes(kID), files::kStateFileBytes);

    EXPECT_TRUE(listed(kID));
    std::string notice;
    EXPECT_EQ(BearingsSession::resolve(paths(), repository, std::nullopt, true, false, &notice), kID);
    EXPECT_EQ(notice, "");
    const ContinuityBriefing briefing = store.briefing(kID, false, "return-briefing");
    ASSERT_EQ(briefing.intent.size(), 1u);
    EXPECT_EQ(briefing.intent[0].toJSON().as_object().at("text"), "ship the site");

    recordIntent(kID, "and keep it up");
    EXPECT_LE(stateBytes(kID), files::kStateFileBytes);
    const auto trimmed = savedState(kID);
    EXPECT_EQ(trimmed.at("intent").as_array().size(), 2u);
    EXPECT_EQ(trimmed.at("evidence").as_array().size(), 2u);
    EXPECT_EQ(trimmed.at("revision").as_int64(), 4);
}

// A record that its journal line could not carry is refused, not written for recovery to pass over.
TEST_F(ContinuitySizeTest, ARecordLongerThanAJournalLineIsRefused) {
    const fs::path repository = makeRepository("payload");
    store.enter(kID, repository, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
    const std::string journalBefore = readAll(sessionFile(kID, "journal.jsonl"));
    const boost::json::object request{
        {"operation", "record"},
        {"repository", repository.string()},
        {"collection", "notes"},
        {"payload", boost::json::object{{"kind", "interpretation"}, {"understanding", std::string(files::kJournalLineBytes, 'u')}}},
    };
    try {
        store.mutate(kID, AnyJSON::fromJSON(request));
        ADD_FAILURE() << "written";
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.message(), "Continuity record is larger than 1 MiB");
    }
    EXPECT_EQ(readAll(sessionFile(kID, "journal.jsonl")), journalBefore);
}

// A journal of gigabytes (a sparse stretch between real lines) is read line by line: what a
// read holds is bounded by a line, not by the file, and the line after the stretch counts.
TEST_F(ContinuitySizeTest, ALongJournalIsReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address checker keeps freed memory in quarantine, which a memory bound would count";
#endif
    const fs::path repository = makeRepository("long");
    store.enter(kID, repository, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
    const std::string firstState = readAll(sessionFile(kID, "state.json"));
    store.enter(kID, repository, WayloftHarness::opencode, std::nullopt, "harness-entry", false);
    const auto lines = journalLines(kID);
    ASSERT_EQ(lines.size(), 2u);

    // The first line, gigabytes of nothing, then the second line; the state knows the first.
    const fs::path journal = sessionFile(kID, "journal.jsonl");
    writeRaw(journal, lines[0] + "\n");
    ASSERT_EQ(::truncate(journal.c_str(), off_t{2} << 30), 0);
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string tail = "\n" + lines[1] + "\n";
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
    writeState(kID, firstState);

    constexpr std::uint64_t bound = std::uint64_t{64} << 20;
    const int status = corvane::testing::runInChild([&] {
        if (!corvane::testing::resetPeakResidentBytes()) return 77;
        const auto before = corvane::testing::residentBytes();
        const boost::json::object state = BearingsSession::read(paths(), kID).toJSON().as_object();
        if (corvane::testing::peakResidentBytes() - before > bound) return 3;
        return state.at("evidence").as_array().size() == 2 && writeJSON(state.at("revision")) == "2" ? 0 : 2;
    });
    if (status == 77) GTEST_SKIP() << "the peak resident set cannot be reset here";
    EXPECT_NE(status, 2) << "the line after the long stretch was not recovered";
    EXPECT_NE(status, 3) << "reading the journal held more than " << bound << " bytes";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace wayloft::testing
