#pragma once
// What the harness asks of the machine: the user's home and temporary folders and the
// location of its own executable, and a look at whether a file lock is held.
#include <filesystem>
#include <optional>

namespace wayloft::platform {

// $HOME when set and not empty, else the password database's entry for this user.
std::filesystem::path userHomeDirectory();
// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path userTemporaryDirectory();
// The running program as the kernel reports it (/proc/self/exe); nothing when unreadable.
std::optional<std::filesystem::path> mainExecutable();
// Takes an exclusive flock on `fd` without waiting; false when another holds one (or it fails).
bool tryLockExclusive(int fd);

}  // namespace wayloft::platform
