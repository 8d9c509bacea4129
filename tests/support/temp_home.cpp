/*
 * Makes a fresh temporary folder per instance and points HOME, the XDG folders and the program's
 * own path variables into it, recording each variable's earlier value so the destructor can
 * restore them and delete the folder.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace corvane::testing {

TempHome::TempHome() {
    // mkdtemp replaces the six X's in place, so pattern then holds the created folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    setEnv("HOME", (root_ / "home").string());
    setEnv("XDG_CONFIG_HOME", (root_ / "config").string());
    setEnv("XDG_DATA_HOME", dataDir().string());
    setEnv("CORVANE_SECRETS_DIR", secretsDir().string());
    setEnv("CORVANE_SESSION_REPORT_PATH", (dataDir() / "Corvane" / "session-report.jsonl").string());
    setEnv("WLFT_HOME", (root_ / "wayloft").string());
    // Never reach a real Secret Service from a unit test.
    setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    setEnv("CORVANE_KEYCHAIN_SERVICE", std::nullopt);
}

TempHome::~TempHome() {
    // Restores the value seen before the first setEnv of each name, so setting a name several
    // times still restores the original.
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(root_, ignored);
}

void TempHome::setEnv(const std::string& name, const std::optional<std::string>& value) {
    // Only the first call per name records the old value; an unset variable is recorded as nullopt
    // and so is unset again at the end.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

}  // namespace corvane::testing
