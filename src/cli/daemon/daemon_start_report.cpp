/*
 * Lets a daemon child tell the launching `start --daemon` why it failed, over a Unix stream socket
 * pair. The launcher builds a Listener, spawns the child with the write end moved to descriptor 3
 * and childEnvironment naming it, closes its own copy with closeChildEnd, then calls wait. Early
 * on, the child calls adoptFromEnvironment, which keeps that descriptor in file-scope state. Later
 * it calls either reportFailure, which sends one JSON line, or reportListening; both then close
 * it. wait returns a decoded Failure only once a newline-ended line arrives, and returns nothing
 * on close, timeout or an overlong stream.
 */
#include "cli/daemon/daemon_start_report.hpp"

#include <boost/json/object.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format/json.hpp"
#include "core/format/numbers.hpp"

namespace corvane::cli::DaemonStartReport {
namespace {

// The child's end, once adopted.
int reportDescriptor = -1;

// Resetting to -1 makes a second report or close a no-op, so only the first call reaches the
// launcher.
void closeReport() {
    if (reportDescriptor >= 0) ::close(reportDescriptor);
    reportDescriptor = -1;
}

}  // namespace

std::string encode(const Failure& failure) {
    boost::json::object object{{"code", failure.code}, {"message", failure.message}};
    if (failure.suggestion) object["suggestion"] = *failure.suggestion;
    return json::write(object);
}

std::optional<Failure> decode(std::string_view line) {
    const auto object = json::tryParseObject(line);
    if (!object) return std::nullopt;
    auto code = json::stringMember(*object, "code");
    auto message = json::stringMember(*object, "message");
    // A line without a nonempty code and a message is not a report: wait then returns nothing, as
    // it does when the child closes unwritten.
    if (!code || !message || code->empty()) return std::nullopt;
    return Failure{std::move(*code), std::move(*message), json::stringMember(*object, "suggestion")};
}

void adoptFromEnvironment() {
    const char* named = std::getenv(environmentName);
    if (!named) return;
    const auto number = numbers::parseDecimal(named);
    ::unsetenv(environmentName);
    if (!number || *number < childDescriptor || *number > 1024) return;
    const int fd = static_cast<int>(*number);
    struct stat info{};
    // Only the socket the launcher made; any other descriptor is left alone.
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    reportDescriptor = fd;
}

void reportFailure(const Failure& failure) {
    if (reportDescriptor < 0) return;
    // The newline ends the report: the launcher decodes only once it has seen one.
    const std::string line = encode(failure) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // A launcher that has gone must not end this process with SIGPIPE.
        const auto count = ::send(reportDescriptor, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        // A closed peer or other error gives up with the line unfinished; the launcher then gets
        // end-of-stream without a newline and reports nothing.
        if (count <= 0) break;
        sent += static_cast<std::size_t>(count);
    }
    closeReport();
}

// The close alone is the signal: the launcher's wait sees end-of-stream and returns no failure.
void reportListening() { closeReport(); }

Listener::Listener() {
    int ends[2];
    // On failure both ends stay -1, so childEnd() is -1 and wait just sleeps out its limit.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    if (writeEnd_ == childDescriptor) {
        // The spawn moves it to childDescriptor; a copy elsewhere keeps that a real move.
        writeEnd_ = ::fcntl(ends[1], F_DUPFD_CLOEXEC, childDescriptor + 1);
        ::close(ends[1]);
    }
    // A failed copy leaves no write end, so the read end goes too and the Listener behaves as if
    // no pipe was made.
    if (writeEnd_ < 0) {
        ::close(readEnd_);
        readEnd_ = -1;
    }
}

Listener::~Listener() {
    closeChildEnd();
    if (readEnd_ >= 0) ::close(readEnd_);
}

void Listener::closeChildEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
}

std::optional<Failure> Listener::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && readEnd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd watched{readEnd_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const auto count = ::recv(readEnd_, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ended_ = true;
            break;
        }
        received_.append(chunk, static_cast<std::size_t>(count));
        // Chunks are collected until a newline appears; bytes after the first newline are ignored.
        const auto end = received_.find('\n');
        if (end != std::string::npos) {
            ended_ = true;
            return decode(std::string_view(received_).substr(0, end));
        }
        if (received_.size() > maxReportBytes) ended_ = true;
    }
    // Reached only when the stream ended or there is no pipe: the rest of the limit is slept, so
    // such a call lasts the full limit.
    const auto left = until - std::chrono::steady_clock::now();
    if (left > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(left);
    return std::nullopt;
}

std::vector<std::string> childEnvironment(char** inherited) {
    std::vector<std::string> environment;
    const std::string prefix = std::string(environmentName) + "=";
    // A null array yields just the appended entry; any inherited entry of the name is dropped, so
    // exactly one, naming 3, remains.
    for (char** entry = inherited; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix)) environment.emplace_back(*entry);
    }
    environment.push_back(prefix + std::to_string(childDescriptor));
    return environment;
}

}  // namespace corvane::cli::DaemonStartReport
