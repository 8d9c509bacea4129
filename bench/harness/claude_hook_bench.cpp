// One Claude Code hook call as Claude Code makes it: the built wlft started with
// `claude-hook`, a "PostToolUse" event on standard input, in a fresh harness home whose
// session has an empty journal. Claude Code allows each hook 10 s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

int runHook(const std::string& inputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(WLFT_BINARY), const_cast<char*>("claude-hook"), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, WLFT_BINARY, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start wlft");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

void BM_ClaudeHookPostToolUse(benchmark::State& state) {
    char pattern[] = "/tmp/wlft-hook-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    const fs::path repository = home / "repo";
    fs::create_directories(repository);
    ::setenv("WLFT_HOME", home.c_str(), 1);
    const std::string session = R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","cwd":")" +
                                repository.string() + "\"";
    const std::string start = (home / "start.json").string();
    const std::string post = (home / "post.json").string();
    std::FILE* file = std::fopen(start.c_str(), "w");
    std::fprintf(file, "{%s,\"hook_event_name\":\"SessionStart\",\"source\":\"startup\"}", session.c_str());
    std::fclose(file);
    file = std::fopen(post.c_str(), "w");
    std::fprintf(file, "{%s,\"hook_event_name\":\"PostToolUse\",\"tool_name\":\"Bash\"}", session.c_str());
    std::fclose(file);
    runHook(start);  // the session exists; its journal stays empty of records
    for (auto _ : state) benchmark::DoNotOptimize(runHook(post));
    fs::remove_all(home);
}
BENCHMARK(BM_ClaudeHookPostToolUse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
