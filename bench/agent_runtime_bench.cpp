// The runtime check the agent launcher pays before every launch: status of a ready runtime,
// which hashes the whole engine executable.
#include "core/agent_runtime/agent_runtime_manager.hpp"
#include "core/format/digest.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// About the size of the real engine.
constexpr std::size_t engineBytes = 180u * 1000 * 1000;

// A fixture that builds a runtime `status()` reports ready: a fresh temporary folder, an engine
// executable of engineBytes, then a manifest holding that file's sha256. The hash must be taken
// after the last write, or the manifest would not match. The destructor removes the folder.
struct ReadyRuntime {
    fs::path folder;
    AgentRuntimeManager manager;

    ReadyRuntime() {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        manager = {ManagedAgentRuntimeLayout::standard(folder), {"1.18.4", {{"x86_64", {"", std::string(64, 'a')}}}},
                   "x86_64"};
        fs::create_directories(manager.layout.root);
        // Varied bytes, so no layer can shortcut a file of zeros.
        std::string chunk(1 << 20, '\0');
        // Each byte comes from its own index, so the chunk is not all zeros.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
        const int fd = ::open(manager.layout.engineExecutable().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        // Writes 1 MiB chunks, trimming the last one with min. For 180,000,000 bytes that is 171
        // full chunks plus 693,504 bytes.
        for (std::size_t written = 0; written < engineBytes; written += chunk.size())
            if (::write(fd, chunk.data(), std::min(chunk.size(), engineBytes - written)) < 0) std::abort();
        ::close(fd);
        AgentRuntimeManifest manifest{2, "opencode", "1.18.4", "x86_64", std::string(64, 'a'),
                                      AgentRuntimeManager::sha256(manager.layout.engineExecutable()), dates::now()};
        const int manifestFd = ::open(manager.manifestURL().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string text = manifest.encoded();
        if (::write(manifestFd, text.data(), text.size()) < 0) std::abort();
        ::close(manifestFd);
        // Checks the fixture before any timing, so a broken setup never produces a measurement.
        if (!manager.status().isReady()) std::abort();
    }
    ~ReadyRuntime() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void BM_AgentRuntimeStatus(benchmark::State& state) {
    // Static, so the 180 MB setup runs once across all runs, and the folder is removed at program
    // exit.
    static ReadyRuntime runtime;
    for (auto _ : state) {
        const auto status = runtime.manager.status();
        // Marks the run as failed instead of aborting.
        if (!status.isReady()) state.SkipWithError("runtime not ready");
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_AgentRuntimeStatus)->Unit(benchmark::kMillisecond);

}  // namespace
