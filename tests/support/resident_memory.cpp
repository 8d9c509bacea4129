/*
 * Reads a process's memory figures from its /proc status file, and resets its peak resident set
 * through clear_refs.
 */
#include "support/resident_memory.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace corvane::testing {

std::uint64_t statusBytes(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(status, line);) {
        // Only a line starting with the name and a colon matches; stoull skips the padding and
        // stops at " kB", so "1234 kB" gives 1263616 bytes.
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    }
    throw std::runtime_error("no " + prefix + " figure for process " + std::to_string(pid));
}

bool resetPeakResidentBytes(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";  // resets the peak resident set
    clear.flush();
    // The stream state after the flush tells whether the kernel took the write; a file that could
    // not be opened also gives false.
    return static_cast<bool>(clear);
}

}  // namespace corvane::testing
