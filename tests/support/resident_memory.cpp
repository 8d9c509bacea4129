#include "support/resident_memory.hpp"

#include <fstream>
#include <string>

namespace corvane::testing {
namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes (0 when it is not there).
std::uint64_t statusBytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

}  // namespace

std::uint64_t residentBytes() { return statusBytes("VmRSS"); }

std::uint64_t peakResidentBytes() { return statusBytes("VmHWM"); }

bool resetPeakResidentBytes() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the peak resident set
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace corvane::testing
