#pragma once
// The file actions and attributes of one posix_spawn, freed on every way out.
#include <spawn.h>

namespace corvane {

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
