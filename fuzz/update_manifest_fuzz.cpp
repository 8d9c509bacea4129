// `corvane update`'s release list over any bytes: it is refused with the decoder's own error or
// read into releases that the lookup finds by their text, and the version order is a real order.
#include "cli/support/cli_update_manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::cli;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CLIUpdateManifest manifest;
    try {
        manifest = CLIUpdateManifest::decode(text);
    } catch (const ManifestDecodingError&) {
        return 0;
    }
    for (const auto& entry : manifest.versions) {
        // The first entry of that version is the one found.
        try {
            if (manifest.release(entry.version).version != entry.version) std::abort();
        } catch (const CLIUpdateSupportError& error) {
            if (error.kind == CLIUpdateSupportError::Kind::versionMissing) std::abort();
        }
    }
    std::vector<std::vector<std::int64_t>> parsed;
    for (const auto& entry : manifest.versions)
        if (auto version = parseVersion(entry.version)) parsed.push_back(std::move(*version));
    if (auto latest = parseVersion(manifest.latest)) parsed.push_back(std::move(*latest));
    for (const auto& a : parsed) {
        if (compareVersionComponents(a, a) != VersionOrder::same) std::abort();
        for (const auto& b : parsed) {
            const auto forward = compareVersionComponents(a, b);
            const auto backward = compareVersionComponents(b, a);
            const bool mirrored = (forward == VersionOrder::same && backward == VersionOrder::same) ||
                                  (forward == VersionOrder::ascending && backward == VersionOrder::descending) ||
                                  (forward == VersionOrder::descending && backward == VersionOrder::ascending);
            if (!mirrored) std::abort();
        }
    }
    return 0;
}
