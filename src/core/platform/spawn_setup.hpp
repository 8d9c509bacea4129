#pragma once
// The file actions and attributes of one posix_spawn, freed on every way out, and the signal
// dispositions a program started or exec'd by ours begins with.
#include <csignal>
#include <spawn.h>

namespace corvane {

// Signals this program may ignore or handle (SIGXFSZ is ignored from the start of main): a
// program it starts begins with their default action. An ignored signal would otherwise be
// inherited through exec.
inline constexpr int signalsResetForChildren[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGCHLD, SIGUSR1,
                                                  SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

// Before an execve of another program: the signals above back to their default action and none
// blocked.
inline void restoreDefaultSignalsForExec() {
    for (const int signal : signalsResetForChildren) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// For posix_spawn: the child starts with no blocked signals and the default action for the
// signals above; `flags` adds more spawn flags (POSIX_SPAWN_SETSID ...).
inline void resetSignals(posix_spawnattr_t& attributes, short flags = 0) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : signalsResetForChildren) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

class PosixSpawnSetup {
public:
    PosixSpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~PosixSpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    PosixSpawnSetup(const PosixSpawnSetup&) = delete;
    PosixSpawnSetup& operator=(const PosixSpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace corvane
