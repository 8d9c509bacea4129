/*
 * Runs a child with posix_spawn, sending its standard output and error to two 0600 files inside a
 * fresh 0700 scratch folder under the user's temporary directory. A ScratchDirectory holds a
 * shared flock on that folder for the whole call and removes it on return or throw; scratchInUse
 * lets a sweeper test that lock to tell a live call's folder from a dead one's. After the child is
 * reaped the files are read back from offset zero and repaired into UTF-8.
 */
#include "harness/core/process_runner.hpp"

#include "harness/core/platform.hpp"
#include "harness/core/unicode.hpp"
#include "harness/core/uuid.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

// The parent's own environment, passed on when the caller gives none.
extern char** environ;

namespace wayloft {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

int openFolder(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Marks the scratch folder as the running call's until the call ends, then removes it,
// whatever happened. The mark is best effort: an unmarked folder is only cleared away once
// it is a day old.
struct ScratchDirectory {
    // The shared lock lasts as long as fd stays open, so closing it in the destructor is what
    // releases the mark.
    explicit ScratchDirectory(std::filesystem::path folder) : path(std::move(folder)), fd(openFolder(path)) {
        if (fd >= 0) ::flock(fd, LOCK_SH);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        if (fd >= 0) ::close(fd);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::filesystem::path path;
    int fd;
};

// Declared after the ScratchDirectory in run, so both output files are closed before the folder is
// removed.
struct OutputFile {
    int fd = -1;
    ~OutputFile() {
        if (fd >= 0) close(fd);
    }
};

// Child output must not be readable by other users of a shared /tmp.
int createPrivateFile(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, "Could not create " + path.string());
    return fd;
}

std::string readWhole(int fd, const std::filesystem::path& path) {
    std::string bytes;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "Could not read " + path.string());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return unicode::repairedUTF8(bytes);
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

bool ProcessRunner::scratchInUse(const std::filesystem::path& folder) {
    const int fd = openFolder(folder);
    // A missing folder, a non-folder or a link means nothing is in use; any other open failure
    // counts as in use.
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    // Success means no shared holder remains; the trial lock goes away with the close.
    const bool taken = platform::tryLockExclusive(fd);
    ::close(fd);
    return !taken;
}

CommandResult ProcessRunner::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                 const std::optional<Environment>& environment) {
    // The temporary parent is created when missing, since $TMPDIR may name a folder that does not
    // exist yet.
    std::filesystem::path parent = platform::userTemporaryDirectory();
    std::error_code created;
    std::filesystem::create_directories(parent, created);
    if (created) fail(created.value(), "Could not create " + parent.string());
    // Mode 0700 and a random name keep other users out of the folder and keep calls apart.
    std::filesystem::path directory = parent / ("wayloft-command-" + Uuid::random().upper());
    if (mkdir(directory.c_str(), 0700) != 0) fail(errno, "Could not create " + directory.string());
    const ScratchDirectory scratch(directory);

    OutputFile out{createPrivateFile(directory / "stdout")};
    OutputFile err{createPrivateFile(directory / "stderr")};

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.fd, STDERR_FILENO);
    // Nothing of ours beyond the three standard streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // the parent blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvText;
    argvText.reserve(arguments.size() + 1);
    // argv[0] is the executable path exactly as given.
    argvText.push_back(executable.string());
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    std::vector<char*> envp;
    char** childEnvironment = environ;
    // A given but empty map leaves the child with no environment variables at all.
    if (environment) {
        for (const auto& [name, value] : *environment) envText.push_back(name + "=" + value);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        childEnvironment = envp.data();
    }

    pid_t pid = -1;
    int spawnError =
        posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), childEnvironment);
    if (spawnError != 0) fail(spawnError, "Could not run " + executable.string());

    int waitStatus = 0;
    // Waits until the child exits, retrying on EINTR.
    while (waitpid(pid, &waitStatus, 0) < 0) {
        if (errno != EINTR) fail(errno, "Could not wait for " + executable.string());
    }

    // A failed flush of either output file makes the whole call fail.
    if (fsync(out.fd) != 0) fail(errno, "Could not flush " + (directory / "stdout").string());
    if (fsync(err.fd) != 0) fail(errno, "Could not flush " + (directory / "stderr").string());

    CommandResult result;
    // A child killed by signal 9 reports 9, the same status as one that called exit(9); a status
    // that is neither is kept raw.
    if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
    else if (WIFSIGNALED(waitStatus)) result.status = WTERMSIG(waitStatus);
    else result.status = waitStatus;
    // readWhole reads by offset, so the shared file position the child advanced does not matter.
    result.stdout = readWhole(out.fd, directory / "stdout");
    result.stderr = readWhole(err.fd, directory / "stderr");
    return result;
}

}  // namespace wayloft
