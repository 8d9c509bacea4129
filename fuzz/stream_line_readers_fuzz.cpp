// The readers of provider stream lines (completion, usage, cost, MiniMax repairs of chat and
// Anthropic lines) share one parse of each line. Over any lines, what they read and write
// through the shared parse is what each reads and writes parsing the line on its own.
#include "core/engine/exchange_records.hpp"
#include "core/format/parse_cache.hpp"
#include "core/translation/passthrough_validation.hpp"
#include "core/translation/provider_response_normalization.hpp"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

namespace {

using namespace corvane;

void expectSameUsage(const StreamUsageTally& a, const StreamUsageTally& b) {
    // Costs compare as numbers: a rewritten -0.0 reads back as 0.
    if (a.model != b.model || a.usage.prompt != b.usage.prompt || a.usage.completion != b.usage.completion ||
        a.usage.promptCacheHit != b.usage.promptCacheHit || a.usage.promptCacheMiss != b.usage.promptCacheMiss ||
        a.usage.promptCacheWrite != b.usage.promptCacheWrite || a.usage.providerCost != b.usage.providerCost)
        std::abort();
}

// A message id MiniMax left empty is made up at random on each rewrite.
std::string withoutMadeUpIDs(const std::string& line) {
    static const std::regex madeUp("msg_minimax_[0-9a-f-]{12}");
    return std::regex_replace(line, madeUp, "msg_minimax_");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const UpstreamProvider miniMax = UpstreamProvider::miniMax;

    ObjectParseCache chatParse;
    OpenAIChatStreamCompletion sharedCompletion, ownCompletion;
    StreamUsageTally sharedChatUsage, ownChatUsage;
    AnthropicTranslator::OpenAICompatibleStreamingNormalizationContext sharedContext, ownContext;
    sharedContext.stableStreamID = ownContext.stableStreamID = "chatcmpl-fuzz";

    ObjectParseCache passthroughParse;
    StreamUsageTally sharedPassthroughUsage, ownPassthroughUsage;

    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        // Chat completions: the readers, then the repair.
        sharedCompletion.observe(line, &chatParse);
        ownCompletion.observe(line);
        sharedChatUsage.observe(line, &chatParse);
        ownChatUsage.observe(line);
        auto shared = AnthropicTranslator::normalizeOpenAICompatibleStreamingLine(line, miniMax, sharedContext, &chatParse);
        auto own = AnthropicTranslator::normalizeOpenAICompatibleStreamingLine(line, miniMax, ownContext);
        if (shared != own || !(sharedCompletion == ownCompletion)) std::abort();
        expectSameUsage(sharedChatUsage, ownChatUsage);

        // Anthropic passthrough: the repair, then the readers of the repaired line.
        auto sharedLine = AnthropicTranslator::validateAnthropicPassthroughStreamingLine(line, miniMax, &passthroughParse);
        auto ownLine = AnthropicTranslator::validateAnthropicPassthroughStreamingLine(line, miniMax);
        if (sharedLine != ownLine && withoutMadeUpIDs(sharedLine) != withoutMadeUpIDs(ownLine)) std::abort();
        sharedPassthroughUsage.observe(sharedLine, &passthroughParse);
        ownPassthroughUsage.observe(ownLine);
        expectSameUsage(sharedPassthroughUsage, ownPassthroughUsage);
    }
    return 0;
}
