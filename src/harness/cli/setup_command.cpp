// `wlft setup`: the managed engine and the harness's own files on a fresh machine.
#include "harness/cli/main.hpp"

#include "harness/core/engine/engine_manager.hpp"
#include "harness/core/engine/open_code_configurator.hpp"

#include <iostream>

namespace wayloft {

void Main::setup(const WayloftPaths& paths, const EngineManager& engines) {
    // Chosen first, so an unsupported processor ends the command before anything is downloaded.
    const OpenCodeArtifact artifact = OpenCodeArtifact::current();
    engines.install(artifact);
    OpenCodeConfigurator(paths).prepare();
    std::cout << "Wayloft is ready. Configure credentials with Corvane, then run `wlft route set --provider <id> "
                 "--model <id>`.\n";
}

}  // namespace wayloft
