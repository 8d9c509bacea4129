// The archive settings of a wlft built against a file:// folder the engine command tests fill.
#include "harness/core/engine/engine_manager.hpp"

namespace wayloft {

EngineArchiveSettings EngineArchiveSettings::compiled() {
    return {WLFT_TEST_ENGINE_BASE_URL, WLFT_TEST_ENGINE_X86_64_SHA256, ""};
}

}  // namespace wayloft
