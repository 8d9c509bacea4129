#pragma once
// This process's resident memory, from /proc: for tests that bound what one operation holds.
#include <cstdint>

namespace corvane::testing {

// The resident set now, and its peak since the last reset (or the start).
std::uint64_t residentBytes();
std::uint64_t peakResidentBytes();
// Starts the peak afresh from the resident set now. False where the system does not allow it.
bool resetPeakResidentBytes();

}  // namespace corvane::testing
