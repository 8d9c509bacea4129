#include "core/platform/process_identity.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::processes {
namespace {

std::string procEntry(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// 1 when both entries resolve to one file, 0 when not, -1 when one cannot be read (errno says why).
int compareLinks(const char* ownName, pid_t pid, const char* name) {
    struct stat own{};
    struct stat other{};
    if (::stat(procEntry(::getpid(), ownName).c_str(), &own) != 0) return -1;
    if (::stat(procEntry(pid, name).c_str(), &other) != 0) return -1;
    return sameFile(own, other) ? 1 : 0;
}

}  // namespace

bool sharesNetworkNamespace(pid_t pid) {
    const int linked = compareLinks("ns/net", pid, "ns/net");
    if (linked >= 0) return linked == 1;
    if (errno != EACCES && errno != EPERM) return false;
    // A private process's ns links are closed to its own user, but its /proc/<pid>/net view is
    // not: each namespace gives the entries there inode numbers of its own.
    return compareLinks("net/dev", pid, "net/dev") == 1;
}

ExecutableMatch executableMatch(pid_t pid) {
    const int linked = compareLinks("exe", pid, "exe");
    if (linked >= 0) return linked == 1 ? ExecutableMatch::same : ExecutableMatch::different;
    return errno == EACCES || errno == EPERM ? ExecutableMatch::hidden : ExecutableMatch::different;
}

void hardenAtStart() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace corvane::processes
