#pragma once
// What another process of ours shares with this one, read from /proc: its network namespace
// (a proxy elsewhere cannot be reached from here) and its executable (the program it runs,
// whatever name it was started under).
#include <sys/types.h>

namespace corvane::processes {

// Whether the process lives in this process's own network namespace; false when unknown.
bool sharesNetworkNamespace(pid_t pid);

enum class ExecutableMatch {
    same,       // /proc/<pid>/exe is the file this process runs
    different,  // another file, or the process is gone
    hidden,     // the link is refused: the process keeps its memory private (see below)
};
ExecutableMatch executableMatch(pid_t pid);

// The first thing main does in corvane and corvane-agent, so that no command can miss it:
// - keeps the keys the process may load out of core dumps and away from other processes of the
//   same user (ptrace, /proc/<pid>/mem); a program it later execs starts dumpable again;
// - ignores SIGXFSZ, so a write past RLIMIT_FSIZE fails with EFBIG and takes the failed-write
//   road instead of ending the process. Children get the default back (spawn_setup.hpp).
void hardenAtStart();

}  // namespace corvane::processes
