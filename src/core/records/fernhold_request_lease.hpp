#pragma once
// A running independent request of the sibling client: a small JSON file kept open and
// flock'ed for as long as the request runs. The lock, not the file, marks it running, so
// a holder that dies stops counting at once even when its file stays behind.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/format/dates.hpp"

namespace corvane {

struct IndependentRequestActivity {
    std::string sessionID;
    std::string provider;
    std::string model;
    dates::TimePoint startedAt{};

    bool operator==(const IndependentRequestActivity&) const = default;

    std::string encoded() const;
    static std::optional<IndependentRequestActivity> decode(std::string_view text);
};

class FernholdRequestLease {
public:
    // A lease file is under a kilobyte; a larger one is not ours.
    static constexpr std::size_t maximumFileBytes = 64 * 1024;

    // root/independent-requests/fernhold
    static std::filesystem::path activityDirectory(const std::filesystem::path& root);

    // Creates, locks and writes a fresh "<UUID>.json". Throws FernholdFileError (512) when the
    // file cannot be created or locked, files::FileError for the folder or the write.
    FernholdRequestLease(const IndependentRequestActivity& activity, const std::filesystem::path& root);
    // Ends the lease: unlocks, closes and removes the file.
    ~FernholdRequestLease();
    FernholdRequestLease(const FernholdRequestLease&) = delete;
    FernholdRequestLease& operator=(const FernholdRequestLease&) = delete;

    const std::filesystem::path& url() const { return url_; }

    // The activities whose lease is held right now, earliest start first. Never fails.
    static std::vector<IndependentRequestActivity> active(const std::filesystem::path& root);

private:
    std::filesystem::path url_;
    int descriptor_ = -1;
};

}  // namespace corvane
