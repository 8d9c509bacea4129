#include "cli/daemon/pid_file.hpp"

#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format/numbers.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/process_identity.hpp"

namespace corvane::PidFile {

std::vector<std::string> commandLineWords(pid_t pid) {
    auto bytes = files::readRegularFile("/proc/" + std::to_string(pid) + "/cmdline", maxCommandLineBytes);
    std::vector<std::string> words;
    if (!bytes) return words;
    std::string current;
    for (char c : *bytes) {
        if (c == '\0') {
            words.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::filesystem::path pidFilePath() { return paths::configDirectory() / "corvane.pid"; }

std::optional<long long> parseProcessID(const std::string& text) {
    const auto value = numbers::parseDecimal(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return *value;
}

bool isCorvaneProxyProcess(pid_t pid) {
    struct stat info{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
    if (info.st_uid != ::geteuid()) return false;
    const auto words = commandLineWords(pid);
    if (words.size() < 2 || (words[1] != "start" && words[1] != "serve")) return false;
    if (std::filesystem::path(words[0]).filename() == "corvane") return true;
    // Started through a link of another name: the program it runs tells. A proxy keeps its
    // memory private, which closes that link to a caller without privileges.
    return processes::executableMatch(pid) != processes::ExecutableMatch::different;
}

namespace {

// The number the file holds, whatever process it names.
std::optional<long long> recordedNumber() {
    const auto contents = files::readRegularFile(pidFilePath(), maxFileBytes);
    if (!contents || !text::isValidUtf8(*contents)) return std::nullopt;
    const auto trimmedText = text::trimmed(*contents);
    if (trimmedText.empty()) return std::nullopt;
    return parseProcessID(trimmedText);
}

}  // namespace

std::optional<pid_t> read() {
    const auto number = recordedNumber();
    if (!number) return std::nullopt;
    // 0 and negative ids address process groups and 1 is init: never ours.
    const bool plausible = *number > 1;
    const auto pid = static_cast<pid_t>(*number);
    if (!plausible || ::kill(pid, 0) != 0 || !isCorvaneProxyProcess(pid)) {
        remove();
        return std::nullopt;
    }
    return pid;
}

void write(pid_t pid) {
    const auto path = pidFilePath();
    try {
        files::createPrivateDirectories(path.parent_path());
    } catch (const std::exception&) {
    }
    try {
        files::writeAtomically(path, std::to_string(pid) + "\n");
    } catch (const std::exception&) {
        // The proxy runs on without a PID file; status and stop find it by its command line.
    }
}

void remove() {
    std::error_code ignored;
    std::filesystem::remove(pidFilePath(), ignored);
}

void release(pid_t pid) {
    if (recordedNumber() == pid) remove();
}

}  // namespace corvane::PidFile
