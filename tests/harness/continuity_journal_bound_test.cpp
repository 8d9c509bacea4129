// A thread of any age as the built wlft meets it: an entry costs what it costs on a fresh thread,
// a journal past its bound is compacted without changing what any command shows, and a
// compaction killed at its renames leaves one whole journal.
#include "continuity_fixture.hpp"

#include "harness/core/file_reader.hpp"
#include "harness/core/json_writer.hpp"
#include "support/process_runner.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace wayloft::testing {
namespace {

using corvane::testing::ProcessOptions;
using corvane::testing::ProcessResult;
using corvane::testing::readAll;

class ContinuityJournalBoundTest : public ContinuityFixture {
protected:
    ProcessResult wlft(const std::vector<std::string>& arguments, const std::string& input = "",
                       const std::map<std::string, std::optional<std::string>>& environment = {}) {
        ProcessOptions options;
        options.input = input;
        options.environment = environment;
        return corvane::testing::runProcess(WLFT_BINARY, arguments, options);
    }
    // One run and the processor time it took, with the git runs it waited for.
    std::pair<ProcessResult, double> timed(const std::vector<std::string>& arguments, const std::string& input) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_CHILDREN, &before);
        ProcessResult result = wlft(arguments, input);
        ::getrusage(RUSAGE_CHILDREN, &after);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                           seconds(before.ru_stime);
        return {std::move(result), cpu};
    }
    static std::string hook(const Uuid& id, const fs::path& repository, const std::string& event,
                            const std::string& more = "") {
        return R"({"session_id":")" + id.lower() + R"(","cwd":")" + repository.string() +
               R"(","hook_event_name":")" + event + "\"" + more + "}";
    }
    static std::string bind(const fs::path& repository, const std::string& session) {
        return R"({"operation":"bind","repository":")" + repository.string() +
               R"(","harness":"opencode","session_id":")" + session + R"(","known_new":false})";
    }
    fs::path journalPath(const Uuid& id) const { return sessionFile(id, "journal.jsonl"); }
    void append(const fs::path& file, const std::string& bytes) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // A thread as months of use leave it: `bytes` of older observations quoting large planning
    // files, then the recent records a state keeps; its state as the last entry saved it.
    void ageThread(const Uuid& id, const fs::path& repository, std::uintmax_t bytes) {
        boost::json::object metadata = store.loadOrCreate(id, repository);
        for (const char* key : {"evidence", "intent", "notes", "revision"}) metadata.erase(key);
        fs::create_directories(store.sessionDirectory(id));
        std::int64_t revision = 0;
        std::string lines;
        std::uintmax_t written = 0;
        const auto add = [&](const char* collection, boost::json::object record, const char* at) {
            record["id"] = Uuid::random().lower();
            record["collection"] = collection;
            record["revision"] = ++revision;
            record["at"] = at;
            record["state_metadata"] = metadata;
            lines += writeJSON(record) + "\n";
            if (lines.size() > (16u << 20)) {
                append(journalPath(id), lines);
                written += lines.size();
                lines.clear();
            }
        };
        std::string excerpt;
        while (excerpt.size() < 190000)
            excerpt += "## \u822a\u8def " + std::to_string(excerpt.size()) +
                       "\n- [ ] \"\u30d3\u30eb\u30c9\"\u3092\u7dd1\u306b\u4fdd\u3064\u3002\u6f22\u5b57\u306e\u8a08\u753b"
                       "\u3092\u5b88\u308b\u3002\t\u2014 caf\u00e9\n";
        const boost::json::object old{
            {"kind", "observation"},
            {"sources", boost::json::array{boost::json::object{{"path", (repository / "docs/STATE.md").string()},
                                                               {"excerpt", excerpt}}}}};
        while (written + lines.size() < bytes) add("evidence", old, "2025-01-01T00:00:00Z");
        for (int i = 0; i < 80; ++i) add("evidence", {{"kind", "observation"}, {"branch", "main"}}, "2025-06-01T00:00:00Z");
        for (int i = 0; i < 4; ++i) add("intent", {{"kind", "human_intent"}, {"text", "step " + std::to_string(i)}}, "2025-06-01T00:00:00Z");
        append(journalPath(id), lines);
        // Written long ago: nothing is left for the entry's own flush to write.
        const int fd = ::open(journalPath(id).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::close(fd);
        // Rebuilt from the whole journal and written as a save writes it; what the entry does
        // with the journal is left to the entry.
        writeState(id, writeJSON(store.loadOrCreate(id, repository), {.sortedKeys = true}));
    }
};

// A thread whose journal holds hundreds of megabytes of older lines: one Claude Code hook and one
// bind as the OpenCode plug-in runs it each cost a small multiple of the same call on a fresh
// thread, measured in the same run, and each still records what it was given.
TEST_F(ContinuityJournalBoundTest, AnEntryOnAnAgedThreadCostsAboutWhatItCostsOnAFreshOne) {
    const fs::path repository = makeRepository("R");
    struct Road {
        const char* name;
        std::vector<std::string> arguments;
        std::function<std::string(const Uuid&)> first, measured;
        std::function<bool(const Uuid&, const std::string& out)> recorded;
    };
    const Road roads[] = {
        {"claude-hook",
         {"claude-hook"},
         [&](const Uuid& id) { return hook(id, repository, "SessionStart", R"(,"source":"startup")"); },
         [&](const Uuid& id) { return hook(id, repository, "UserPromptSubmit", R"(,"prompt":"keep the build green")"); },
         [&](const Uuid& id, const std::string&) {
             return savedState(id).at("intent").as_array().back().at("text") == "keep the build green";
         }},
        {"continuity mutate bind",
         {"continuity", "mutate", "--session-id"},
         [&](const Uuid&) { return bind(repository, "ses_first"); },
         [&](const Uuid&) { return bind(repository, "ses_measured"); },
         [&](const Uuid& id, const std::string& out) {
             return WayloftContinuityStore::hasBinding(savedState(id), WayloftHarness::opencode, "ses_measured") &&
                    out.find("ses_measured") != std::string::npos;
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const auto arguments = [&](const Uuid& id) {
            auto list = road.arguments;
            if (list.back() == "--session-id") list.push_back(id.lower());
            return list;
        };
        const Uuid fresh = Uuid::random();
        ASSERT_EQ(wlft(arguments(fresh), road.first(fresh)).status, 0);
        const auto [freshRun, freshCPU] = timed(arguments(fresh), road.measured(fresh));
        ASSERT_EQ(freshRun.status, 0) << freshRun.err;
        EXPECT_TRUE(road.recorded(fresh, freshRun.out));

        const Uuid aged = Uuid::random();
        ageThread(aged, repository, 384u << 20);
        // Freeing the old journal's blocks is the file system's work, the same at every
        // compaction whatever the thread's age; a link to it elsewhere leaves it out.
        const fs::path kept = temp.root() / ("kept-" + aged.lower());
        fs::create_hard_link(journalPath(aged), kept);
        const auto [agedRun, agedCPU] = timed(arguments(aged), road.measured(aged));
        ASSERT_EQ(agedRun.status, 0) << agedRun.err;
        EXPECT_EQ(agedRun.err, freshRun.err);
        EXPECT_TRUE(road.recorded(aged, agedRun.out));
        EXPECT_LT(agedCPU, 4 * freshCPU) << "fresh " << freshCPU << " s, aged " << agedCPU << " s";
        EXPECT_LT(fs::file_size(journalPath(aged)), files::kJournalBytes) << "the entry compacted the journal";
        fs::remove(kept);
    }
}

// A thread built by the engines' roads, whose journal grew past its bound with older copies of
// its own lines.
class CompactedThreadTest : public ContinuityJournalBoundTest {
protected:
    void SetUp() override {
        repository = makeRepository("R", {{"AGENTS.md", "agents\n"}, {"docs/STATE.md", "state\n"}});
        const auto run = [&](const std::vector<std::string>& arguments, const std::string& input) {
            auto result = wlft(arguments, input);
            ASSERT_EQ(result.status, 0) << result.err;
        };
        run({"claude-hook"}, hook(id, repository, "SessionStart", R"(,"source":"startup")"));
        run({"claude-hook"}, hook(id, repository, "UserPromptSubmit", R"(,"prompt":"keep the build green")"));
        run({"continuity", "record", "--session-id", id.lower(), "--harness", "claude-code", "--kind",
             "interpretation", "--text", "the build is green"},
            "");
        run({"continuity", "mutate", "--session-id", id.lower()}, bind(repository, "ses_1"));
        run({"claude-hook"}, hook(id, repository, "PostToolUse", R"(,"tool_name":"Bash")"));

        const std::string own = readAll(journalPath(id));
        std::string copies;
        while (copies.size() <= files::kJournalBytes) copies += own;
        append(journalPath(id), copies);
        padded = temp.root() / "padded";
        fs::copy(store.sessionDirectory(id), padded);
    }
    // The session's folder as `snapshot` holds it.
    void restore(const fs::path& snapshot) {
        fs::remove_all(store.sessionDirectory(id));
        fs::copy(snapshot, store.sessionDirectory(id));
    }
    std::string output(const std::vector<std::string>& arguments) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
    // A briefing after the refresh it makes: its newest observation and the binding's time are
    // the refresh's own.
    boost::json::object refreshed(const std::string& out) {
        auto briefing = boost::json::parse(out).as_object();
        briefing.erase("current");
        for (auto& binding : briefing.at("harness_bindings").as_array()) binding.as_object().erase("last_seen_at");
        return briefing;
    }
    std::vector<std::string> bearings() const { return {"bearings", "--session-id", id.lower()}; }
    std::vector<std::string> briefing() const { return {"continuity", "briefing", "--session-id", id.lower(), "--json"}; }
    std::vector<std::string> resume() const {
        return {"continuity", "enter", "--continue", "--harness", "opencode", "--repo", repository.string(), "--json"};
    }
    bool leftovers() const {
        for (const auto& entry : fs::directory_iterator(store.sessionDirectory(id)))
            if (entry.path().extension() == ".tmp") return true;
        return false;
    }

    const Uuid id = *Uuid::parse("6f2b9d41-0c3e-4a8f-b5d7-19e4c2a8f053");
    fs::path repository;
    fs::path padded;
};

// The first command that saves compacts the journal; threads, bearings, briefing and the thread
// a --continue finds then give what they gave on the journal before.
TEST_F(CompactedThreadTest, ThreadsBearingsBriefingAndResumeShowWhatTheyShowedBefore) {
    const std::string threadsBefore = output({"threads", "--json"});
    const auto resumeBefore = refreshed(output(resume()));
    EXPECT_EQ(resumeBefore.at("logical_session_id").as_string(), id.upper());
    restore(padded);
    const auto briefingBefore = refreshed(output(briefing()));
    restore(padded);
    const std::string bearingsBefore = output(bearings());
    ASSERT_LT(fs::file_size(journalPath(id)), files::kStateFileBytes) << "the journal was compacted";
    EXPECT_FALSE(leftovers());
    const fs::path compacted = temp.root() / "compacted";
    fs::copy(store.sessionDirectory(id), compacted);

    EXPECT_EQ(output({"threads", "--json"}), threadsBefore);
    EXPECT_EQ(output(bearings()), bearingsBefore);
    EXPECT_EQ(refreshed(output(resume())), resumeBefore);
    restore(compacted);
    EXPECT_EQ(refreshed(output(briefing())), briefingBefore);
    const auto intent = boost::json::parse(bearingsBefore).at("intent").as_array();
    ASSERT_EQ(intent.size(), 1u);
    EXPECT_EQ(intent[0].at("text"), "keep the build green");
}

// wlft killed just before the compacted journal replaces the old one, just after, and just
// before the state that counts on it is written: the journal is always one whole journal, the
// old or the compacted one, and the next run gives what an uninterrupted one gave.
TEST_F(CompactedThreadTest, ACompactionKilledAtItsRenamesLeavesOneWholeJournal) {
    const std::string bearingsReference = output(bearings());
    const std::string compactedJournal = readAll(journalPath(id));
    const std::string paddedJournal = readAll(padded / "journal.jsonl");
    ASSERT_LT(compactedJournal.size(), paddedJournal.size());

    std::string sanitizer = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS")) sanitizer = std::string(options) + ":" + sanitizer;
    for (const char* moment : {"before:journal.jsonl", "after:journal.jsonl", "before:state.json"}) {
        SCOPED_TRACE(moment);
        restore(padded);
        auto killed = wlft(bearings(), "",
                           {{"LD_PRELOAD", WLFT_KILL_AT_RENAME},
                            {"WLFT_TEST_KILL_AT_RENAME", moment},
                            {"ASAN_OPTIONS", sanitizer}});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const std::string journal = readAll(journalPath(id));
        EXPECT_TRUE(journal == paddedJournal || journal == compactedJournal);
        EXPECT_EQ(journal == compactedJournal, std::string_view(moment) != "before:journal.jsonl");

        EXPECT_EQ(output(bearings()), bearingsReference);
        EXPECT_EQ(readAll(journalPath(id)), compactedJournal);
        EXPECT_FALSE(leftovers());
    }
}

}  // namespace
}  // namespace wayloft::testing
