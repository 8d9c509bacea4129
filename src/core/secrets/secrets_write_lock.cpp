#include "core/secrets/secrets_write_lock.hpp"

#include <map>

namespace corvane {

namespace {
// Lock files this thread holds, with how many nested holders each has.
thread_local std::map<std::filesystem::path, int> heldByThisThread;
}  // namespace

SecretsWriteLock::SecretsWriteLock(const std::filesystem::path& lockPath) : path_(lockPath) {
    auto held = heldByThisThread.find(path_);
    if (held != heldByThisThread.end()) {
        ++held->second;
        return;
    }
    files::createPrivateDirectories(path_.parent_path());
    lock_ = std::make_unique<files::FileLock>(path_);
    heldByThisThread[path_] = 1;
}

SecretsWriteLock::~SecretsWriteLock() {
    auto held = heldByThisThread.find(path_);
    if (held != heldByThisThread.end() && --held->second == 0) heldByThisThread.erase(held);
}

}  // namespace corvane
