// `corvane update`'s release list over any bytes: it is refused with the decoder's own error or
// read into releases that the lookup finds by their text, and the version order is a real order.
#include "cli/support/cli_update_manifest.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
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
            requireProperty(manifest.release(entry.version).version == entry.version, "a release is found by its version");
        } catch (const CLIUpdateSupportError& error) {
            requireProperty(error.kind != CLIUpdateSupportError::Kind::versionMissing, "a listed version is never missing");
        }
    }
    std::vector<std::vector<std::int64_t>> parsed;
    for (const auto& entry : manifest.versions)
        if (auto version = parseVersion(entry.version)) parsed.push_back(std::move(*version));
    if (auto latest = parseVersion(manifest.latest)) parsed.push_back(std::move(*latest));
    for (const auto& a : parsed) {
        requireProperty(compareVersionComponents(a, a) == VersionOrder::same, "a version is the same as itself");
        for (const auto& b : parsed) {
            const auto forward = compareVersionComponents(a, b);
            const auto backward = compareVersionComponents(b, a);
            const bool mirrored = (forward == VersionOrder::same && backward == VersionOrder::same) ||
                                  (forward == VersionOrder::ascending && backward == VersionOrder::descending) ||
                                  (forward == VersionOrder::descending && backward == VersionOrder::ascending);
            requireProperty(mirrored, "the version order is antisymmetric");
        }
    }
    return 0;
}
