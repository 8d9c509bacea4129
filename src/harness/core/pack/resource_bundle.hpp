#pragma once
// The core resource bundle "Wayloft_WayloftCore.bundle" that ships beside wlft: the
// behaviour pack's skills and plug-ins and the instrumentation scripts.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace wayloft {

class ResourceBundle {
public:
    static constexpr std::string_view name = "Wayloft_WayloftCore.bundle";

    // The bundle beside the running program (links resolved, so a bundle beside wlft is
    // found also through the user's shim link). Found on first use and kept for the life
    // of the process; throws the command-failed error "unable to find bundle named
    // Wayloft_WayloftCore" while there is none.
    static const ResourceBundle& module();
    // The first candidate directory that holds the bundle as a directory; throws as above.
    static ResourceBundle find(const std::vector<std::filesystem::path>& candidates);

    const std::filesystem::path& bundlePath() const { return path_; }
    // Where "Resources/..." lies: the bundle directory itself.
    std::optional<std::filesystem::path> resourceDirectory() const { return path_; }

private:
    explicit ResourceBundle(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

}  // namespace wayloft
