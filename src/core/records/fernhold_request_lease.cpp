/*
 * Marks a running independent request with a file whose flock is held. The constructor creates a
 * uniquely named file exclusively, takes a non-blocking exclusive lock, writes the encoded
 * activity and keeps the descriptor open. The destructor removes the file and releases the lock.
 * active lists the folder and counts a file as live only when its lock cannot be taken, decoding
 * those files and ordering them by start time. encoded and decode give the JSON form that the
 * writer and the readers share.
 */
#include "core/records/fernhold_request_lease.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"
#include "core/records/fernhold_route_store.hpp"

namespace corvane {

std::string IndependentRequestActivity::encoded() const {
    boost::json::object object;
    object["sessionID"] = sessionID;
    object["provider"] = provider;
    object["model"] = model;
    // Stored as real seconds since the reference date; decode reads it back with requiredReal.
    object["startedAt"] = dates::secondsSinceReferenceDate(startedAt);
    return json::write(object);
}

std::optional<IndependentRequestActivity> IndependentRequestActivity::decode(std::string_view text) {
    const auto object = json::tryParseObject(text);
    if (!object) return std::nullopt;
    try {
        IndependentRequestActivity activity;
        activity.sessionID = json::requiredString(*object, "sessionID");
        activity.provider = json::requiredString(*object, "provider");
        activity.model = json::requiredString(*object, "model");
        const double seconds = json::requiredReal(*object, "startedAt");
        // NaN and infinite values are rejected before they can become a time point.
        if (!std::isfinite(seconds)) return std::nullopt;
        activity.startedAt = dates::fromSecondsSinceReferenceDate(seconds);
        return activity;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

std::filesystem::path FernholdRequestLease::activityDirectory(const std::filesystem::path& root) {
    return root / "independent-requests" / "fernhold";
}

FernholdRequestLease::FernholdRequestLease(const IndependentRequestActivity& activity,
                                           const std::filesystem::path& root) {
    const auto directory = activityDirectory(root);
    files::createPrivateDirectories(directory);
    // A random upper-case UUID name; O_EXCL below ensures that a new file is created rather than
    // an existing one reused.
    url_ = directory / (Uuid::random().upper() + ".json");
    // O_NOFOLLOW refuses a symbolic link at this name, and mode 0600 keeps the file to its owner.
    const int fd = ::open(url_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw FernholdFileError(FernholdFileError::fileWriteUnknown);
    // Non-blocking: a lock on a fresh file means something else holds it, so the file is removed
    // and creation fails rather than waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        ::unlink(url_.c_str());
        throw FernholdFileError(FernholdFileError::fileWriteUnknown);
    }
    // A failed write unlocks and removes the file before rethrowing, so no half-written lease is
    // left.
    try {
        files::writeAll(fd, activity.encoded());
    } catch (...) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        ::unlink(url_.c_str());
        throw;
    }
    // Set only after every step succeeds; a throwing constructor never reaches the destructor.
    descriptor_ = fd;
}

FernholdRequestLease::~FernholdRequestLease() {
    if (descriptor_ < 0) return;
    // Remove first: once the lock is gone a listing could still open the name and find it stale anyway.
    ::unlink(url_.c_str());
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    descriptor_ = -1;
}

std::vector<IndependentRequestActivity> FernholdRequestLease::active(const std::filesystem::path& root) {
    std::vector<IndependentRequestActivity> activities;
    std::error_code error;
    std::filesystem::directory_iterator entries(activityDirectory(root), error);
    // A missing folder means no running requests, not an error.
    if (error) return activities;
    // An error while iterating ends the loop quietly and keeps what was found so far.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto path = entries->path();
        // Other names in the folder are skipped.
        if (path.extension() != ".json") continue;
        files::Descriptor file;
        try {
            file = files::openRegularFile(path, {.followLinks = false});
        } catch (const files::FileError&) {
            continue;  // gone meanwhile, or not a lease at all
        }
        // Taking the lock ourselves proves that no holder exists; it is released at once and the
        // file is left in place and skipped. Any flock error other than EWOULDBLOCK also skips the
        // file.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: a stale file of a holder that has gone.
            ::flock(file.get(), LOCK_UN);
        } else if (errno == EWOULDBLOCK) {
            // Read while its holder keeps the lock; when no contents come back or decoding fails,
            // the file is skipped.
            if (const auto contents = files::readToEnd(file, maximumFileBytes))
                if (auto activity = IndependentRequestActivity::decode(*contents))
                    activities.push_back(std::move(*activity));
        }
    }
    // Stable, so equal start times keep their directory order.
    std::stable_sort(activities.begin(), activities.end(),
                     [](const auto& a, const auto& b) { return a.startedAt < b.startedAt; });
    return activities;
}

}  // namespace corvane
