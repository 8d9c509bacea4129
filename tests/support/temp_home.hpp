#pragma once
// Every test runs in a home of its own: HOME, the XDG folders, the secrets folder,
// the journal and the harness home all point into a fresh temporary folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvane::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path configDir() const { return root_ / "config" / "corvane"; }
    std::filesystem::path secretsDir() const { return root_ / "secrets"; }
    std::filesystem::path dataDir() const { return root_ / "data"; }

    // Sets or unsets a variable for the lifetime of this home.
    void setEnv(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvane::testing
