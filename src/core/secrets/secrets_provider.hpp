#pragma once
// A store of named secrets. Every operation may throw the store's own error.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class SecretsProvider {
public:
    virtual ~SecretsProvider() = default;

    virtual std::optional<std::string> get(const std::string& key) = 0;
    // As get(), for a caller that makes and stores a value when none is found: none only when the
    // store answered that it holds none. A store that may hold one it could not read (no answer
    // in time, locked) throws, so nothing is made and stored beside or over it.
    virtual std::optional<std::string> getBeforeCreating(const std::string& key) { return get(key); }
    virtual bool exists(const std::string& key) { return get(key).has_value(); }
    virtual void set(const std::string& key, const std::string& value) = 0;
    // Removes the name; a name that is not stored is no error.
    virtual void remove(const std::string& key) = 0;
    virtual std::vector<std::string> list() = 0;

    // The lock file that serialises writers of this store across processes, when it has one.
    virtual std::optional<std::filesystem::path> writeLockPath() const { return std::nullopt; }
};

}  // namespace corvane
