/*
 * Installs this executable as the shared runtime while holding runtime.lock in the shared home. An
 * installed newer runtime that passes the compatibility check is reused as it is. Otherwise this
 * executable is copied to a staging name beside the payload, made executable, checked against the
 * source's SHA-256 and for compatibility, moved over the payload atomically, and the stable link
 * is pointed at it and checked. The staged file is discarded when the chmod, checksum or
 * compatibility check fails, and deleted by copyExecutable when the copy fails. Success prints one
 * JSON line naming the action and version.
 */
#include "cli/commands/runtime/runtime_activate_command.hpp"

#include <CLI/App.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/support/cli_proxy_runtime.hpp"
#include "cli/support/command_failure.hpp"
#include "cli/support/shared_runtime.hpp"
#include "core/format/json.hpp"
#include "core/format/uuid.hpp"
#include "core/platform/files.hpp"

namespace corvane::cli {
namespace {

// Example: {"action":"activated","compatible":true,"path":"<stable link>","version":"<own
// version>"}. Slashes stay unescaped here.
std::string activationLine(std::string_view action, const std::string& version) {
    boost::json::object line;
    line["action"] = action;
    line["compatible"] = true;
    line["path"] = SharedRuntime::stableLink().string();
    line["version"] = version;
    json::WriteOptions options;
    options.escapeSlashes = false;
    return json::write(line, options);
}

// The staging file sits in the payload's own directory, so the later replace stays within one
// directory.
std::filesystem::path stagingName(const std::filesystem::path& directory) {
    return directory / (".corvane-" + Uuid::random().upper());
}

// Appends the system's text for the error number to the message.
[[noreturn]] void failWith(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// A byte copy created exclusively under the staging name and flushed to disk before it
// is renamed into place.
void copyExecutable(const std::filesystem::path& source, const std::filesystem::path& staged) {
    // A FIFO or device in the executable's place is refused, never waited on.
    const files::Descriptor input = files::openRegularFile(source);
    // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a symbolic link there. Mode
    // 0700 holds until the chmod after the copy.
    const int output = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (output < 0) {
        failWith("Could not create " + staged.string(), errno);
    }
    std::string buffer(1 << 16, '\0');
    int error = 0;
    for (;;) {
        const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; other read errors stop the copy.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            error = errno;
            break;
        }
        if (count == 0) break;
        try {
            files::writeAll(output, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        } catch (const files::FileError& failure) {
            error = failure.errorNumber;
            break;
        }
    }
    // The file is fsynced only after a clean copy and always closed; the first error recorded is
    // the one reported.
    if (error == 0 && ::fsync(output) != 0) error = errno;
    if (::close(output) != 0 && error == 0) error = errno;
    // A partial copy is unlinked before the error is thrown.
    if (error != 0) {
        ::unlink(staged.c_str());
        failWith("Could not copy " + source.string() + " to " + staged.string(), error);
    }
}

void discard(const std::filesystem::path& staged) {
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
}

}  // namespace

std::string activateSharedRuntime() {
    const std::string ownVersion = SharedRuntime::version();
    const auto home = SharedRuntime::homeDirectory();
    files::createPrivateDirectories(home);

    // The lock lives until this function returns, covering the replace and the link update.
    std::unique_ptr<files::FileLock> lock;
    try {
        lock = std::make_unique<files::FileLock>(home / "runtime.lock");
    } catch (const files::FileError&) {
        throw ValidationError("Could not acquire runtime activation lock");
    }

    const auto link = SharedRuntime::stableLink();
    // Only an installed version that newer ranks above this one blocks the copy; an equal or older
    // one is replaced.
    if (const auto installed = SharedRuntime::executableVersion(link);
        installed && SharedRuntime::newer(*installed, ownVersion)) {
        // Reuse copies nothing and reports the installed version.
        if (SharedRuntime::compatible(link)) return activationLine("reused_newer", *installed);
        throw ValidationError("A newer incompatible shared runtime " + *installed +
                              " is installed; refusing to replace or downgrade it");
    }

    const auto source = CLIProxyRuntime::currentExecutablePath();
    const auto payload = SharedRuntime::payload();
    files::createPrivateDirectories(payload.parent_path());
    const auto staged = stagingName(payload.parent_path());
    copyExecutable(source, staged);
    if (::chmod(staged.c_str(), 0755) != 0) {
        const int error = errno;
        discard(staged);
        failWith("Could not set the mode of " + staged.string(), error);
    }

    // A digest that cannot be computed fails the check just as a mismatch does.
    const auto sourceDigest = SharedRuntime::sha256(source);
    const auto stagedDigest = SharedRuntime::sha256(staged);
    if (!sourceDigest || !stagedDigest || *sourceDigest != *stagedDigest) {
        discard(staged);
        throw ValidationError("Staged runtime checksum verification failed");
    }
    if (!SharedRuntime::compatible(staged)) {
        discard(staged);
        throw ValidationError("Staged runtime failed capability verification");
    }
    SharedRuntime::atomicReplace(staged, payload);

    SharedRuntime::pointStableLinkAt(payload);

    // The link is checked as callers resolve it, after the payload has already been replaced.
    if (!SharedRuntime::compatible(link)) throw ValidationError("Activated runtime failed capability verification");
    return activationLine("activated", ownVersion);
}

void registerRuntimeActivateCommand(CLI::App& parent, CommandContext& context) {
    // The flag binds no variable, so passing it changes nothing.
    CLI::App* command = parent.add_subcommand("activate");
    // Accepted for symmetry; the output is always JSON.
    command->add_flag("--json");
    context.setAction(command, [&context] { context.out << activateSharedRuntime() + "\n" << std::flush; });
}

}  // namespace corvane::cli
