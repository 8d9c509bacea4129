// Alone in its file: a build configured with other archive settings links its own definition
// of EngineArchiveSettings::compiled() in place of this one.
#include "harness/core/engine/engine_manager.hpp"

#ifndef CORVANE_ENGINE_ARCHIVE_BASE_URL
#define CORVANE_ENGINE_ARCHIVE_BASE_URL ""
#endif
#ifndef CORVANE_ENGINE_X86_64_SHA256
#define CORVANE_ENGINE_X86_64_SHA256 ""
#endif
#ifndef CORVANE_ENGINE_ARM64_SHA256
#define CORVANE_ENGINE_ARM64_SHA256 ""
#endif

namespace wayloft {

EngineArchiveSettings EngineArchiveSettings::compiled() {
    return {CORVANE_ENGINE_ARCHIVE_BASE_URL, CORVANE_ENGINE_X86_64_SHA256, CORVANE_ENGINE_ARM64_SHA256};
}

}  // namespace wayloft
