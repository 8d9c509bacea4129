// Chat-completions stream chunks -> Anthropic events: the input is a sequence of chunks,
// one JSON text per line; whatever they hold, every frame is a complete event.
#include "core/format/json.hpp"
#include "core/translation/stream_translation.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void checkFrames(const std::vector<std::string>& frames) {
    for (const auto& frame : frames) {
        if (frame.rfind("event: ", 0) != 0 || frame.size() < 2 || frame.compare(frame.size() - 2, 2, "\n\n") != 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AnthropicTranslator::StreamingState state("request", "msg_fuzz");
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto chunk = json::tryParseObject(text.substr(start, end - start))) {
            checkFrames(AnthropicTranslator::processStreamingChunk(*chunk, state, "fuzz-model"));
            ++state.upstreamChunkIndex;
        }
        start = end + 1;
    }
    checkFrames(AnthropicTranslator::streamingFinishEvents(state));
    return 0;
}
