// Loaded into a program under test (LD_PRELOAD) in place of rename(2): with
// WLFT_TEST_KILL_AT_RENAME=before:NAME or after:NAME in its environment, the program is killed
// with SIGKILL just before or just after it renames a file onto one named NAME, as a crash at
// that moment would end it. Any other rename goes through untouched.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Whether the rename onto `to` is the one named for `moment` ("before" or "after").
bool killsAt(const char* moment, const char* to) {
    const char* setting = std::getenv("WLFT_TEST_KILL_AT_RENAME");
    if (!setting) return false;
    const std::size_t length = std::strlen(moment);
    if (std::strncmp(setting, moment, length) != 0 || setting[length] != ':') return false;
    const char* name = setting + length + 1;
    const char* slash = std::strrchr(to, '/');
    return std::strcmp(slash ? slash + 1 : to, name) == 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    if (killsAt("before", to)) ::kill(::getpid(), SIGKILL);
    const int result = real(from, to);
    if (killsAt("after", to)) ::kill(::getpid(), SIGKILL);
    return result;
}
