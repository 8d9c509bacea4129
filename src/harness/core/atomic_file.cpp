/*
 * Replaces whole files and creates private folder chains, turning each POSIX failure into a
 * std::filesystem::filesystem_error built from errno. writeFileAtomically writes a uniquely named
 * sibling in the target's own folder, forces it to storage, then renames it over the target, so
 * the rename stays inside that folder. createPrivateDirectories walks the path one component at a
 * time so that each folder it creates gets mode 0700.
 */
#include "harness/core/atomic_file.hpp"

#include "harness/core/uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wayloft {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Loops because write may accept fewer bytes than asked; on EINTR the same remainder is retried,
// and any other error throws naming the temporary path.
void writeAll(int descriptor, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write file", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

// O_EXCL makes open fail instead of reusing an existing file, so a clash on the random name is an
// error, never a shared write; mode.value_or(0666) still passes through the umask.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode) {
    const std::filesystem::path temporary =
        target.parent_path() / (target.filename().string() + "." + Uuid::random().upper() + ".tmp");
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (descriptor < 0) fail("cannot create file", temporary, errno);
    try {
        writeAll(descriptor, bytes, temporary);
        // The umask may have taken bits the caller asked for.
        if (mode && ::fchmod(descriptor, *mode) != 0) fail("cannot set permissions", temporary, errno);
        // The fsync comes before the rename so the target name never points at bytes not yet on
        // storage.
        if (::fsync(descriptor) != 0) fail("cannot flush file", temporary, errno);
        // The descriptor is set to -1 before throwing so the catch block never closes it a second
        // time.
        if (::close(descriptor) != 0) {
            descriptor = -1;
            fail("cannot close file", temporary, errno);
        }
        descriptor = -1;
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
    } catch (...) {
        if (descriptor >= 0) ::close(descriptor);
        ::unlink(temporary.c_str());
        throw;
    }
}

void createPrivateDirectories(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        // EEXIST also covers a non-folder already at that name; the is_directory check below
        // catches that case, for example a plain file at the last component.
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        fail("cannot create directory", partial, errno);
    }
    if (!std::filesystem::is_directory(directory)) fail("cannot create directory", directory, ENOTDIR);
}

}  // namespace wayloft
