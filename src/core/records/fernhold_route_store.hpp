#pragma once
// The sibling client's own route (provider and model) in "fernhold-route.json" of the
// configuration folder. Writers and seeders of every process are serialised by an
// exclusive flock on "fernhold-route.lock", awaited without a time limit.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/format/dates.hpp"

namespace corvane {

struct FernholdRoute {
    std::string provider;
    std::string model;
    dates::TimePoint updatedAt{};

    bool operator==(const FernholdRoute&) const = default;
};

// The two file errors of the route and lease files, with their platform codes.
class FernholdFileError : public std::runtime_error {
public:
    static constexpr int fileWriteUnknown = 512;
    static constexpr int fileWriteInvalidFileName = 514;

    explicit FernholdFileError(int code);
    int code() const { return code_; }

private:
    int code_;
};

class FernholdRouteStore {
public:
    static constexpr std::string_view fileName = "fernhold-route.json";
    static constexpr std::string_view lockFileName = "fernhold-route.lock";
    // A route file is under a hundred bytes; anything far larger is not ours.
    static constexpr std::size_t maximumFileBytes = 64 * 1024;

    // The configuration folder ($XDG_CONFIG_HOME/corvane or ~/.config/corvane).
    static std::filesystem::path defaultDirectory();

    explicit FernholdRouteStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path selectionURL() const { return directory_ / fileName; }
    std::filesystem::path lockURL() const { return directory_ / lockFileName; }

    // Absent for a missing, unreadable or undecodable file; takes no lock.
    std::optional<FernholdRoute> load() const;
    // Throws FernholdFileError (514 for an unknown provider or a blank model, 512 for the lock)
    // or files::FileError.
    void save(const FernholdRoute& route) const;
    // The stored route; without one, writes and returns the seed (none without a seed).
    // A damaged file gives absent and is never overwritten.
    std::optional<FernholdRoute> loadOrSeed(const std::optional<FernholdRoute>& seed) const;

    static std::string encode(const FernholdRoute& route);
    static std::optional<FernholdRoute> decode(std::string_view text);

private:
    template <typename Body>
    auto withLock(Body&& body) const;
    void writeValidated(const FernholdRoute& route) const;

    std::filesystem::path directory_;
};

}  // namespace corvane
