// The stored runtime manifest ("corvane-runtime.json") and a provider's model catalogue
// snapshot over any bytes: what the reader accepts, the writer writes back to text that reads
// to the same value, and that text is a fixed point.
#include "core/agent_runtime/agent_runtime_manifest.hpp"
#include "core/format/json.hpp"
#include "core/models/model_catalog_store.hpp"
#include "fuzz_support.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto manifest = AgentRuntimeManifest::decode(text)) {
        const std::string written = manifest->encoded();
        const auto again = AgentRuntimeManifest::decode(written);
        requireProperty(again && *again == *manifest && again->encoded() == written,
                        "a runtime manifest written back reads the same, and its text is a fixed point");
        // The compact form reads the same.
        requireProperty(AgentRuntimeManifest::decode(manifest->compactJSON()) == manifest,
                        "the compact form of a runtime manifest reads the same");
    }
    if (const auto snapshot = ModelCatalogStore::decode(text)) {
        std::string written;
        try {
            written = ModelCatalogStore::encode(*snapshot);
        } catch (const json::WriteError&) {
            return 0;  // a value the writer refuses (not finite) is never stored
        }
        const auto again = ModelCatalogStore::decode(written);
        requireProperty(again && *again == *snapshot && ModelCatalogStore::encode(*again) == written,
                        "a catalogue snapshot written back reads the same, and its text is a fixed point");
    }
    return 0;
}
