#pragma once
// The PID file of the one foreground proxy this user runs: <config>/corvane.pid.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::PidFile {

// A PID file is never larger than this; anything bigger is not ours.
inline constexpr std::size_t maxFileBytes = 4096;

std::filesystem::path pidFilePath();

// The live Corvane proxy the file names, or none. A file naming 0, 1, a negative id, a dead
// process, or a process that is not this user's "corvane start"/"corvane serve" is stale and
// removed; a garbled file is left alone.
std::optional<pid_t> read();
// Replaces the file with "<pid>\n"; failures are ignored.
void write(pid_t pid);
// Deletes the file; failures (also a missing file) are ignored.
void remove();
// Deletes the file while it names `pid`: a file another proxy wrote meanwhile stays.
void release(pid_t pid);

// A command line longer than this is not a proxy start.
inline constexpr std::size_t maxCommandLineBytes = 64 * 1024;

// The words of a process's command line (/proc/<pid>/cmdline); none when it cannot be read.
std::vector<std::string> commandLineWords(pid_t pid);
// Whether the process is this user's and runs "corvane start" or "corvane serve": started under
// the name "corvane", or running this program's executable under any name.
bool isCorvaneProxyProcess(pid_t pid);
// Strict decimal with an optional sign, within 32 bits.
std::optional<long long> parseProcessID(const std::string& text);

}  // namespace corvane::PidFile
