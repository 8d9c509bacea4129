// One Claude Code hook event's continuity work, `wlft continuity enter`, run as the hook runs
// it, over journals of 0, 1,000, 10,000 and 40,000 lines of about 8 KB; `wlft claude-hook`
// itself with a "PostToolUse" event; and `wlft threads` over 1,000 sessions. Every iteration is
// a whole process: start-up, lock, journal recovery, git, save (and, past the journal's bound,
// its compaction). "child_cpu" is the processor time of the process and the git runs it waited for.
#include "harness/core/continuity/continuity_store.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/process_runner.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace wayloft;

struct Home {
    fs::path root;
    fs::path repository;
    Home() {
        char pattern[] = "/tmp/wayloft-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root = pattern;
        repository = root / "R";
        fs::create_directories(repository / "docs");
        std::ofstream(repository / "AGENTS.md") << "Agents read this first.\n";
        std::ofstream(repository / "README.md") << std::string(4000, 'r') << '\n';
        ProcessRunner runner;
        runner.run("/usr/bin/git", {"-C", repository.string(), "init", "-q"});
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    WayloftPaths paths() const { return WayloftPaths(root / "wayloft"); }
    Environment environment() const {
        return {{"PATH", "/usr/bin:/bin"}, {"HOME", root.string()}, {"WLFT_HOME", (root / "wayloft").string()}};
    }
};

// A session whose journal holds `lines` observations of about 8 KB each, its state written as
// the last of them left it (the journal as long as an older writer, which never compacted, let
// it grow).
Uuid sessionWithJournal(const Home& home, int lines) {
    ProcessRunner runner;
    WayloftContinuityStore store(home.paths(), runner);
    Uuid id = Uuid::random();
    ContinuityState state = store.loadOrCreate(id, home.repository);
    fs::create_directories(store.sessionDirectory(id));
    std::ofstream journal(store.sessionDirectory(id) / "journal.jsonl", std::ios::binary);
    boost::json::object metadata = state;
    for (const char* key : {"evidence", "intent", "notes", "revision"}) metadata.erase(key);
    // What a planning file quotes: markdown, quotes and tabs the writer escapes, and CJK text.
    std::string excerpt;
    while (excerpt.size() < 7600)
        excerpt += "## Waypoint\n- [ ] Keep \"the build\" green \u2014 \u6f22\u5b57\u306e\u8a08\u753b\t(docs/STATE.md)\n";
    for (int i = 1; i <= lines; ++i) {
        boost::json::object line{
            {"id", Uuid::random().lower()},
            {"collection", i % 5 == 0 ? "intent" : "evidence"},
            {"revision", i},
            {"at", "2026-01-01T00:00:00Z"},
            {"kind", "observation"},
            {"sources", boost::json::array{boost::json::object{{"path", (home.repository / "README.md").string()},
                                                               {"excerpt", excerpt}}}},
            {"state_metadata", metadata},
        };
        journal << writeJSON(line) << '\n';
    }
    journal.close();
    // Written long ago: nothing of it is left for the entry's own flush to write.
    const int fd = ::open((store.sessionDirectory(id) / "journal.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    ContinuityState recovered = store.recoverJournal(state, id);
    std::ofstream(store.sessionDirectory(id) / "state.json", std::ios::binary) << writeJSON(recovered, {.sortedKeys = true});
    return id;
}

double childSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ContinuityEnter(benchmark::State& state) {
    Home home;
    Uuid id = sessionWithJournal(home, static_cast<int>(state.range(0)));
    ProcessRunner runner;
    const double before = childSeconds();
    for (auto _ : state) {
        CommandResult result = runner.run(WLFT_BINARY,
                                          {"continuity", "enter", "--session-id", id.lower(), "--harness",
                                           "claude-code", "--repo", home.repository.string()},
                                          home.environment());
        if (result.status != 0) state.SkipWithError(result.stderr.c_str());
    }
    state.counters["child_cpu"] = benchmark::Counter(childSeconds() - before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ContinuityEnter)->Arg(0)->Arg(1000)->Arg(10000)->Arg(40000)->Iterations(1)->Repetitions(5)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// `wlft claude-hook` with `input` on standard input and its answer thrown away.
int runHook(const Home& home, const fs::path& input) {
    std::vector<std::string> texts;
    for (const auto& [name, value] : home.environment()) texts.push_back(name + "=" + value);
    std::vector<char*> environment;
    for (auto& text : texts) environment.push_back(text.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(WLFT_BINARY), const_cast<char*>("claude-hook"), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, WLFT_BINARY, &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start wlft");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

// Claude Code allows each hook 10 s; the session was entered once and has no records.
void BM_ClaudeHookPostToolUse(benchmark::State& state) {
    Home home;
    const std::string session = R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","cwd":")" +
                                home.repository.string() + "\"";
    std::ofstream(home.root / "start.json") << "{" << session << R"(,"hook_event_name":"SessionStart","source":"startup"})";
    std::ofstream(home.root / "post.json") << "{" << session << R"(,"hook_event_name":"PostToolUse","tool_name":"Bash"})";
    if (runHook(home, home.root / "start.json") != 0) throw std::runtime_error("the hook failed");
    for (auto _ : state)
        if (runHook(home, home.root / "post.json") != 0) state.SkipWithError("the hook failed");
}
BENCHMARK(BM_ClaudeHookPostToolUse)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Threads(benchmark::State& state) {
    Home home;
    ProcessRunner none;
    WayloftContinuityStore store(home.paths(), none);
    for (int i = 0; i < 1000; ++i) {
        Uuid id = Uuid::random();
        ContinuityState session = store.loadOrCreate(id, home.repository);
        for (int r = 0; r < 3; ++r)
            store.appendRecord(session, id, "intent", {{"kind", "human_intent"}, {"text", "step " + std::to_string(r)}});
        store.save(session, id);
    }
    ProcessRunner runner;
    for (auto _ : state) {
        CommandResult result = runner.run(WLFT_BINARY, {"threads"}, home.environment());
        if (result.status != 0) state.SkipWithError(result.stderr.c_str());
    }
}
BENCHMARK(BM_Threads)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
