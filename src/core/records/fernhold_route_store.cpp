/*
 * Stores a single route file and serialises its writers through a separate lock file. withLock
 * creates the folder, holds RouteLock's blocking exclusive flock on the lock file while a body
 * runs, and releases it when the body returns or throws. save and loadOrSeed run under that lock,
 * while load reads with no lock. writeValidated checks the provider against UpstreamProvider and
 * the model for blankness before writing. encode and decode give the JSON form.
 */
#include "core/records/fernhold_route_store.hpp"

#include <boost/json/object.hpp>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/upstream_provider.hpp"
#include "core/format/json.hpp"
#include "core/format/json_fields.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"

namespace corvane {

namespace {

// Only 514 has its own message; every other code, 512 included, gets the lock message.
std::string messageOf(int code) {
    if (code == FernholdFileError::fileWriteInvalidFileName)
        return "The route could not be saved: the provider is not a known provider id or the model is empty.";
    return "The route file could not be locked for writing.";
}

// Holds the exclusive lock of the route file for one locked section.
class RouteLock {
public:
    explicit RouteLock(const std::filesystem::path& path) {
        // O_CREAT creates the lock file on first use; this code never removes it.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw FernholdFileError(FernholdFileError::fileWriteUnknown);
        // Waits without a limit; an interrupted wait is retried, and any other failure closes the
        // file and throws 512.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            ::close(fd_);
            throw FernholdFileError(FernholdFileError::fileWriteUnknown);
        }
    }
    ~RouteLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    RouteLock(const RouteLock&) = delete;
    RouteLock& operator=(const RouteLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

// The code is kept as given, and the message comes from messageOf.
FernholdFileError::FernholdFileError(int code) : std::runtime_error(messageOf(code)), code_(code) {}

std::filesystem::path FernholdRouteStore::defaultDirectory() { return paths::configDirectory(); }

std::string FernholdRouteStore::encode(const FernholdRoute& route) {
    boost::json::object object;
    object["provider"] = route.provider;
    object["model"] = route.model;
    object["updatedAt"] = dates::secondsSinceReferenceDate(route.updatedAt);
    return json::write(object);
}

std::optional<FernholdRoute> FernholdRouteStore::decode(std::string_view text) {
    const auto object = json::tryParseObject(text);
    if (!object) return std::nullopt;
    try {
        FernholdRoute route;
        route.provider = json::requiredString(*object, "provider");
        route.model = json::requiredString(*object, "model");
        const double seconds = json::requiredReal(*object, "updatedAt");
        if (!std::isfinite(seconds)) return std::nullopt;
        route.updatedAt = dates::fromSecondsSinceReferenceDate(seconds);
        return route;
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// Takes no lock, so it can run while another process holds the write lock.
std::optional<FernholdRoute> FernholdRouteStore::load() const {
    const auto contents = files::readRegularFile(selectionURL(), maximumFileBytes);
    if (!contents) return std::nullopt;
    return decode(*contents);
}

template <typename Body>
auto FernholdRouteStore::withLock(Body&& body) const {
    // The folder must exist before the lock file inside it can be opened with O_CREAT.
    files::createPrivateDirectories(directory_);
    RouteLock lock(lockURL());
    // The return type follows the body: nothing for save, an optional route for loadOrSeed.
    return body();
}

void FernholdRouteStore::writeValidated(const FernholdRoute& route) const {
    // Validation comes before writing, so an invalid route throws 514 and leaves the stored file
    // unchanged.
    if (!UpstreamProvider::fromRawValue(route.provider) || text::isBlank(route.model))
        throw FernholdFileError(FernholdFileError::fileWriteInvalidFileName);
    files::writeAtomically(selectionURL(), encode(route), 0600);
}

void FernholdRouteStore::save(const FernholdRoute& route) const {
    withLock([&] { writeValidated(route); });
}

std::optional<FernholdRoute> FernholdRouteStore::loadOrSeed(const std::optional<FernholdRoute>& seed) const {
    return withLock([&]() -> std::optional<FernholdRoute> {
        struct stat info {};
        // lstat counts a symbolic link as present. Because the check and the seed write happen
        // under the same lock, a seed written by another process in between is loaded, not
        // overwritten.
        if (::lstat(selectionURL().c_str(), &info) == 0) return load();
        // Any stat error other than a missing file gives absent and writes nothing.
        if (errno != ENOENT) return std::nullopt;
        if (!seed) return std::nullopt;
        // An invalid seed throws 514 here instead of returning absent.
        writeValidated(*seed);
        // Returns the seed as given, not a copy read back from the file.
        return seed;
    });
}

}  // namespace corvane
