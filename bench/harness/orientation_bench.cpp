// Standard orientation of a large working tree: inspection (five git calls), the two
// listings of every file, the nine planning files and the receipt. The tree is a committed
// repository of 100,000 files in 10,000 folders; the planning files are removed again
// between iterations outside the timing, so every iteration creates all nine.
#include "harness/core/orientation/governance_manager.hpp"
#include "harness/core/paths.hpp"
#include "harness/core/process_runner.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

fs::path largeRepository(const fs::path& parent) {
    const fs::path repository = parent / "repo";
    fs::create_directories(repository);
    for (int folder = 0; folder < 10000; ++folder) {
        const fs::path directory = repository / ("d" + std::to_string(folder / 100)) / ("f" + std::to_string(folder));
        fs::create_directories(directory);
        for (int file = 0; file < 10; ++file) std::ofstream(directory / ("file" + std::to_string(file) + ".txt")) << file;
    }
    const std::string git = "/usr/bin/git -c user.name=Bench -c user.email=bench@example.invalid -C '" +
                            repository.string() + "' ";
    run(git + "init -q");
    run(git + "add -A");
    run(git + "commit -q -m tree");
    // As in a repository worked in for a while: the index is newer than every file, so git
    // trusts the file times instead of reading contents written in the index's own second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    run(git + "update-index -q --refresh");
    return repository;
}

// Built once for every benchmark of this file and removed when the program ends.
struct LargeTree {
    fs::path scratch = fs::temp_directory_path() / ("wayloft-orient-bench-" + std::to_string(::getpid()));
    fs::path repository;
    LargeTree() {
        fs::remove_all(scratch);
        repository = largeRepository(scratch);
    }
    ~LargeTree() {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
};

const LargeTree& largeTree() {
    static LargeTree tree;
    return tree;
}

void BM_OrientStandardLargeTree(benchmark::State& state) {
    const auto& tree = largeTree();
    wayloft::ProcessRunner runner;
    wayloft::WayloftGovernanceManager manager(wayloft::WayloftPaths(tree.scratch / "home"), runner);
    std::size_t created = 0;
    for (auto _ : state) {
        auto receipt = manager.apply(tree.repository, wayloft::WayloftOrientationMode::standard,
                                     std::chrono::system_clock::now());
        created = receipt.createdFiles.size();
        state.PauseTiming();
        for (const auto& file : receipt.createdFiles) fs::remove(tree.repository / file.path);
        state.ResumeTiming();
    }
    state.counters["created"] = static_cast<double>(created);
}
BENCHMARK(BM_OrientStandardLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The parts: the inspection alone (five git calls) and one listing of the tree.
void BM_InspectLargeTree(benchmark::State& state) {
    const auto& tree = largeTree();
    wayloft::ProcessRunner runner;
    wayloft::WayloftGovernanceManager manager(wayloft::WayloftPaths(tree.scratch / "home"), runner);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.inspect(tree.repository, wayloft::WayloftOrientationMode::standard,
                                                 std::chrono::system_clock::now()));
}
BENCHMARK(BM_InspectLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FilePathsLargeTree(benchmark::State& state) {
    const auto& tree = largeTree();
    for (auto _ : state) benchmark::DoNotOptimize(wayloft::WayloftGovernanceManager::filePaths(tree.repository));
}
BENCHMARK(BM_FilePathsLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
