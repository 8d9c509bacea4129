#pragma once
// The process's limit on open descriptors. Every proxied exchange holds two (the
// client's socket and the upstream one), so the default soft limit of 1,024 is soon
// reached under load.
#include <cstdint>

namespace corvane::openfiles {

// The highest soft limit we ask for.
inline constexpr std::uint64_t wantedSoftLimit = 65536;

// The current soft limit (a large number when unlimited).
std::uint64_t softLimit();
// Raises the soft limit to the hard limit, at most wantedSoftLimit; a refusal keeps the
// old one silently. Returns the soft limit in force afterwards.
std::uint64_t raiseSoftLimit();

}  // namespace corvane::openfiles
