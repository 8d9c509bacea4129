/*
 * Picks the shared proxy log path: the environment variable when its value starts with '/',
 * otherwise the LogReader default.
 */
#include "core/records/shared_proxy_log.hpp"

#include <cstdlib>
#include <string>

#include "core/records/log_reader.hpp"

namespace corvane {

std::filesystem::path sharedProxyLogPath() {
    const std::string name(sharedProxyLogEnvironmentVariable);
    // An unset, empty or relative value falls through to the default.
    if (const char* value = std::getenv(name.c_str()); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    return LogReader::defaultLogURL();
}

}  // namespace corvane
