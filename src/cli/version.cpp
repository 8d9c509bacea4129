/*
 * Returns the version string that the build defines as CORVANE_VERSION.
 */
#include "cli/version.hpp"

namespace corvane::cli {
const char* version() { return CORVANE_VERSION; }
}
