// corvane-agent from its start to the engine's first instruction: a ready runtime whose engine
// is a 100 MB file (hashed on every launch), a proxy that answers at once, and an engine that
// exits as soon as it runs. Prints the median and worst wall time and the median CPU time of
// the launcher (its children included) over a number of launches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "support/fake_models_server.hpp"
#include "support/ready_runtime.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t engineBytes = 100u * 1024 * 1024;
constexpr int launches = 15;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The engine exits at its first line; the padding only makes the file as big as a real engine.
void installRuntime(const fs::path& home) {
    std::string engine = "#!/bin/sh\nexit 0\n";
    engine.resize(engineBytes, '#');
    corvane::testing::installReadyRuntime(home, engine);
}

struct Launch {
    double wallMs;
    double cpuMs;
};

Launch launch() {
    std::string program = CORVANE_AGENT_BINARY;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, CORVANE_AGENT_BINARY, &actions, nullptr, argv, environ) != 0)
        throw std::runtime_error("corvane-agent could not start");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4");
    const auto wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the launch failed");
    const auto cpu = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {wall, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

}  // namespace

int main() {
    corvane::testing::TempHome home;
    corvane::testing::FakeModelsServer proxy;
    proxy.setReply(corvane::testing::ModelsReply::json(R"({"object":"list","corvane_authentication":"none","data":[]})"));
    writeFile(home.configDir() / "current-selection.json",
              R"({"schema":3,"port":)" + std::to_string(proxy.port()) + "}");
    installRuntime(home.root() / "home");

    std::vector<Launch> runs;
    launch();  // warms the page cache, as a second conversation finds it
    for (int i = 0; i < launches; ++i) runs.push_back(launch());
    std::vector<double> wall, cpu;
    for (const auto& run : runs) {
        wall.push_back(run.wallMs);
        cpu.push_back(run.cpuMs);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("launches: %d, engine %zu MB\nwall median %.1f ms, worst %.1f ms\ncpu median %.1f ms\n", launches,
                engineBytes / (1024 * 1024), wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2]);
    return 0;
}
