#pragma once
// The cross-process lock of a secrets file: an flock on "secrets.json.lock" beside it.
// Taking it again on the same thread while it is held is a no-op, so a caller may hold it
// across several store operations that each take it themselves.
#include <filesystem>
#include <memory>

#include "core/platform/files.hpp"

namespace corvane {

class SecretsWriteLock {
public:
    // Creates the folder (0700) when needed; throws the platform's error when the lock cannot be taken.
    explicit SecretsWriteLock(const std::filesystem::path& lockPath);
    ~SecretsWriteLock();
    SecretsWriteLock(const SecretsWriteLock&) = delete;
    SecretsWriteLock& operator=(const SecretsWriteLock&) = delete;

private:
    std::filesystem::path path_;
    std::unique_ptr<files::FileLock> lock_;  // null when this thread already held it
};

}  // namespace corvane
