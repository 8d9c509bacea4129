/*
 * Reads and writes route.json, the shared route record, and takes the non-blocking route.lock that
 * guards changes to it. encode and decode convert between RouteSelection and a strict JSON form.
 * load and save add file access on top of them, and Lock wraps acquireExclusiveLock and
 * releaseLock for the length of a scope. Every path is derived from the PID file's folder each
 * time it is needed.
 */
#include "cli/support/route_state_store.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "cli/daemon/pid_file.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"

namespace corvane::cli::RouteStateStore {
namespace {

// Callers have already checked the text length, so the index stays in range. At most four digits
// are read, so 9999 is the largest value and no overflow is possible.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Exactly "YYYY-MM-DDTHH:MM:SSZ": no fraction, no offset, a real calendar day.
std::optional<dates::TimePoint> parseWholeSecondDate(std::string_view text) {
    // Separators are checked at fixed positions before any digit is read; anything that is not
    // exactly 20 characters is rejected.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                           std::chrono::day(unsigned(*day))};
    // date.ok() rejects days that do not exist, such as month 02 with day 30.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto time = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                      std::chrono::seconds(*second);
    // The result is converted to the store's TimePoint precision, which the equality check in
    // RouteSelection compares exactly.
    return std::chrono::time_point_cast<dates::TimePoint::duration>(time);
}

std::optional<std::uint16_t> portMember(const boost::json::object& object) {
    const auto* value = object.if_contains("port");
    if (!value) return std::nullopt;
    // A JSON integer may be stored as int64 or uint64, so both are accepted. A negative value, a
    // value over 65535, or a non-integer gives no port.
    if (value->is_int64() && value->get_int64() >= 0 && value->get_int64() <= 65535) {
        return static_cast<std::uint16_t>(value->get_int64());
    }
    if (value->is_uint64() && value->get_uint64() <= 65535) return static_cast<std::uint16_t>(value->get_uint64());
    return std::nullopt;
}

}  // namespace

std::filesystem::path directory() { return PidFile::pidFilePath().parent_path(); }
std::filesystem::path selectionPath() { return directory() / fileName; }
std::filesystem::path lockPath() { return directory() / lockFileName; }

std::string encode(const RouteSelection& selection) {
    boost::json::object object;
    object["provider"] = selection.provider;
    object["model"] = selection.model;
    object["port"] = selection.port;
    object["updatedAt"] = dates::iso8601(selection.updatedAt);
    // Sorted keys and escaped slashes make the same selection always produce the same bytes.
    return json::write(object, {.pretty = false, .sortedKeys = true, .escapeSlashes = true});
}

std::optional<RouteSelection> decode(std::string_view text) {
    const auto object = json::tryParseObject(text);
    if (!object) return std::nullopt;
    auto provider = json::stringMember(*object, "provider");
    auto model = json::stringMember(*object, "model");
    const auto port = portMember(*object);
    const auto updatedText = json::stringMember(*object, "updatedAt");
    // A date string in any other format makes updatedAt empty, so decode rejects the whole record.
    const auto updatedAt = updatedText ? parseWholeSecondDate(*updatedText) : std::nullopt;
    if (!provider || !model || !port || !updatedAt) return std::nullopt;
    return RouteSelection{std::move(*provider), std::move(*model), *port, *updatedAt};
}

std::optional<RouteSelection> load() {
    // The read is capped at maxFileBytes. A file that cannot be read yields none here, the same
    // result as an invalid record.
    const auto text = files::readRegularFile(selectionPath(), maxFileBytes);
    return text ? decode(*text) : std::nullopt;
}

void save(const RouteSelection& selection) {
    const auto folder = directory();
    // The folder is created before the atomic write, because the write cannot place a file in a
    // missing folder.
    files::createPrivateDirectories(folder);
    files::writeAtomically(folder / fileName, encode(selection), 0600);
}

int acquireExclusiveLock(const std::filesystem::path& path) {
    // O_CREAT lets the first locker create route.lock. The file is never deleted here; only the
    // flock on it matters.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) throw RouteLockUnavailable();
    const int flags = ::fcntl(descriptor, F_GETFD);
    // LOCK_NB makes a held lock fail at once instead of waiting. On any failure the descriptor is
    // closed before throwing, so nothing leaks.
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0 ||
        ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        throw RouteLockUnavailable();
    }
    return descriptor;
}

// Unlocks before closing. Lock::release calls this at most once for each descriptor.
void releaseLock(int descriptor) {
    ::flock(descriptor, LOCK_UN);
    ::close(descriptor);
}

}  // namespace corvane::cli::RouteStateStore
