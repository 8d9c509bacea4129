/*
 * Rewrites the identity manifest through ensure and prints it, either as the manifest's own JSON
 * or as five labelled lines.
 */
#include "harness/cli/main.hpp"

#include "harness/core/skills/identity_manager.hpp"

#include <iostream>

namespace wayloft {

void Main::identity(bool json, const WayloftPaths& paths) {
    const auto manifest = WayloftIdentityManager(paths).ensure();
    if (json) {
        printEncoded(manifest.toJSON());
        return;
    }
    std::cout << "product: " << manifest.product << '\n'
              << "version: " << manifest.productVersion << '\n'
              << "root: " << manifest.root << '\n'
              << "skills: " << manifest.skills << '\n'
              << "engine: " << manifest.engine << ' ' << manifest.engineVersion << '\n';
}

}  // namespace wayloft
