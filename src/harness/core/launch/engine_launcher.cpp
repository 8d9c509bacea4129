/*
 * Replaces the process with the engine through execve after putting back the signal state it
 * inherited. rememberInheritedSignals must run first to record which signals started ignored; exec
 * then builds argv and envp, empties the blocked mask, reapplies those ignore settings and calls
 * execve. If execve returns, the changed dispositions and the old mask are put back before the
 * error is thrown.
 */
#include "harness/core/launch/engine_launcher.hpp"

#include "harness/core/error.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace wayloft {
namespace {

// Arrays are indexed by signal number, so slot 0 is unused and the numbers run from 1 to NSIG-1.
constexpr int kSignalCount = NSIG;

// Which signals were ignored at start; nothing until rememberInheritedSignals ran.
std::optional<std::array<bool, kSignalCount>>& inheritedIgnored() {
    static std::optional<std::array<bool, kSignalCount>> ignored;
    return ignored;
}

// A handler installed with SA_SIGINFO lives in sa_sigaction, so only a plain handler counts as
// SIG_IGN; a failed query counts as not ignored.
bool isIgnored(int number) {
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

// Only "ignored" survives execve, so that is all there is to put back. Returns the signals
// it changed, to undo when the hand-over fails.
std::vector<int> restoreInheritedDispositions() {
    std::vector<int> changed;
    // Without a recorded start state nothing is changed and the current dispositions go to the
    // engine.
    if (!inheritedIgnored()) return changed;
    for (int number = 1; number < kSignalCount; ++number) {
        // These two signals cannot have their dispositions changed.
        if (number == SIGKILL || number == SIGSTOP) continue;
        bool wanted = (*inheritedIgnored())[number];
        if (isIgnored(number) == wanted) continue;
        struct sigaction action {};
        action.sa_handler = wanted ? SIG_IGN : SIG_DFL;
        sigemptyset(&action.sa_mask);
        // Only successful changes are listed, so undo touches no signal this left alone.
        if (::sigaction(number, &action, nullptr) == 0) changed.push_back(number);
    }
    return changed;
}

void undoDispositions(const std::vector<int>& changed) {
    for (int number : changed) {
        struct sigaction action {};
        // A changed signal differed from its inherited setting, so it gets the opposite: SIG_DFL
        // where it was inherited ignored, SIG_IGN otherwise.
        action.sa_handler = (*inheritedIgnored())[number] ? SIG_DFL : SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
    }
}

// The pointers point into the strings' own buffers, so `texts` must stay alive and unchanged until
// execve.
std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

void EngineLauncher::rememberInheritedSignals() {
    std::array<bool, kSignalCount> ignored{};
    for (int number = 1; number < kSignalCount; ++number) ignored[number] = isIgnored(number);
    inheritedIgnored() = ignored;
}

void EngineLauncher::exec(const std::filesystem::path& engine, const std::vector<std::string>& arguments,
                          const Environment& environment) {
    // The copies live in these vectors, so every way out of here frees them.
    std::vector<std::string> argumentTexts{engine.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts;
    environmentTexts.reserve(environment.size());
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> argv = nullTerminated(argumentTexts);
    std::vector<char*> envp = nullTerminated(environmentTexts);

    sigset_t none;
    sigset_t previous;
    sigemptyset(&none);
    // The blocked mask carries across execve, so it is emptied; pthread_sigmask returns its error
    // code instead of setting errno.
    if (int error = ::pthread_sigmask(SIG_SETMASK, &none, &previous); error != 0)
        throw WayloftError::commandFailed(std::string("Failed to prepare engine signals: ") + std::strerror(error));
    const std::vector<int> changed = restoreInheritedDispositions();

    ::execve(argumentTexts.front().c_str(), argv.data(), envp.data());

    // Saved before the undo calls, which may overwrite errno.
    const int error = errno;
    undoDispositions(changed);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw WayloftError::commandFailed("Failed to launch executable at " + engine.string() + ": " +
                                      std::strerror(error));
}

}  // namespace wayloft
