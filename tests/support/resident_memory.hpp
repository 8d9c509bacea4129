#pragma once
// A process's memory figures from /proc: for tests and load runs that bound what one operation holds.
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::testing {

// A "Name:   1234 kB" figure of /proc/<pid>/status ("VmRSS", "VmHWM"), in bytes; throws
// std::runtime_error when the process or the figure is not there.
std::uint64_t statusBytes(pid_t pid, std::string_view name);
// The resident set now, and its peak since the last reset (or the start).
inline std::uint64_t residentBytes(pid_t pid = ::getpid()) { return statusBytes(pid, "VmRSS"); }
inline std::uint64_t peakResidentBytes(pid_t pid = ::getpid()) { return statusBytes(pid, "VmHWM"); }
// Starts the peak afresh from the resident set now. False where the system does not allow it.
bool resetPeakResidentBytes(pid_t pid = ::getpid());

}  // namespace corvane::testing
