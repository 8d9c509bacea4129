// Anthropic Messages request -> chat-completions request, for any JSON object and for
// the providers whose translation differs.
#include "core/format/json.hpp"
#include "core/translation/request_translation.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    if (size < 1) return 0;
    const auto providers = UpstreamProvider::allCases();
    const auto provider = providers[data[0] % providers.size()];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto object = json::tryParseObject(text);
    if (!object) return 0;
    try {
        AnthropicTranslator::TranslationContext context{provider, "fuzz-model", nullptr};
        auto result = AnthropicTranslator::requestToOpenAI(*object, context);
        (void)json::write(result.payload);
    } catch (const json::WriteError&) {
        // Non-finite numbers cannot come from parsed text; nothing else may be thrown.
    }
    return 0;
}
