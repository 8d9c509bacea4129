// What the harness's process runner adds per child: a program that exits at once, run
// through ProcessRunner (scratch folder, two private files, two fsyncs, read back, removal)
// against a bare posix_spawn and waitpid of the same program.
#include "harness/core/process_runner.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

void BM_BareSpawnAndWait(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessRunner(benchmark::State& state) {
    wayloft::ProcessRunner runner;
    for (auto _ : state) {
        auto result = runner.run(kProgram, {});
        benchmark::DoNotOptimize(result.status);
    }
}
BENCHMARK(BM_ProcessRunner)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
