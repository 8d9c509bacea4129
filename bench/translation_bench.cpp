// Request translation on a long coding-agent conversation, and per-chunk stream translation.
#include "agent_conversation.hpp"
#include "core/format/json.hpp"
#include "core/translation/request_translation.hpp"
#include "core/translation/stream_translation.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace corvane;
using bench::agentConversation;

// Each iteration times the whole request path: parse the body, translate it to the OpenAI shape,
// then write the payload back to text. The conversation is built once, before the loop, so
// building it is never timed.
void BM_RequestTranslation(benchmark::State& state) {
    const std::string body = agentConversation();
    // The context is built once and reused by every iteration, so only the translation itself is
    // measured.
    const AnthropicTranslator::TranslationContext context{UpstreamProvider::openRouter, "openai/gpt-5", nullptr};
    for (auto _ : state) {
        // As the dispatcher does: the parsed object is moved out of the document, not copied.
        const auto request = json::tryParseObject(body);
        // Only result.payload is written out; the rest of the result is dropped.
        const auto result = AnthropicTranslator::requestToOpenAI(*request, context);
        std::string out = json::write(result.payload);
        // Passing the written text's buffer to DoNotOptimize keeps the compiler from removing the
        // write as unused.
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted in input bytes: for example, 200 iterations over a 512 KiB body report
    // 100 MiB processed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    // The body size in KiB is shown next to the timing, e.g. a 524288-byte body shows as 512.
    state.counters["body_kb"] = static_cast<double>(body.size()) / 1024.0;
}
BENCHMARK(BM_RequestTranslation)->Unit(benchmark::kMillisecond);

// A typical stream: text deltas, one tool call in fragments, a final usage chunk.
std::vector<std::string> streamLines() {
    // The stream has 52 lines: one role chunk, 40 text deltas, a tool-call opening, 8 argument
    // fragments, a finish chunk and a usage chunk.
    std::vector<std::string> lines;
    lines.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})");
    for (int i = 0; i < 40; ++i)
        lines.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,"delta":{"content":" the value returns"},"finish_reason":null}]})");
    lines.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]},"finish_reason":null}]})");
    for (int i = 0; i < 8; ++i)
        lines.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"src/a"}}]},"finish_reason":null}]})");
    lines.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
    // This usage chunk has an empty choices array, so the translator must handle a chunk that has
    // usage but no delta.
    lines.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":85,"total_tokens":1285,"prompt_tokens_details":{"cached_tokens":1024}}})");
    return lines;
}

// Per chunk: parse the line's JSON, translate, and (amortised) close the stream.
void BM_StreamChunkTranslation(benchmark::State& state) {
    const auto lines = streamLines();
    std::int64_t chunks = 0;
    for (auto _ : state) {
        // Each iteration begins a new stream with its own state, so every pass translates the same
        // 52 chunks from the first one.
        AnthropicTranslator::StreamingState streaming("req", "msg_0123456789abcdef01234567-");
        for (const auto& line : lines) {
            const auto chunk = json::tryParseObject(line);
            auto frames = AnthropicTranslator::processStreamingChunk(*chunk, streaming, "claude-sonnet-4-5");
            benchmark::DoNotOptimize(frames.data());
        }
        // The closing events are produced once per stream, after every chunk. Their cost is spread
        // over the 52 chunks that are counted.
        auto closing = AnthropicTranslator::streamingFinishEvents(streaming);
        benchmark::DoNotOptimize(closing.data());
        // Adds 52 per iteration, so the counter holds the total number of chunks translated.
        chunks += static_cast<std::int64_t>(lines.size());
    }
    // kIsRate divides the chunk total by the elapsed time, which reports chunks per second.
    state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamChunkTranslation)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Times one stage of the request path alone, chosen by the argument: 0 parses, 1 translates, 2
// writes. Each stage's input is prepared before the loop, so only that stage is timed.
void BM_RequestTranslationParts(benchmark::State& state) {
    const std::string body = agentConversation();
    const AnthropicTranslator::TranslationContext context{UpstreamProvider::openRouter, "openai/gpt-5", nullptr};
    const auto request = json::parse(body).as_object();
    const auto payload = AnthropicTranslator::requestToOpenAI(request, context).payload;
    const int part = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (part == 0) benchmark::DoNotOptimize(json::parse(body));
        if (part == 1) benchmark::DoNotOptimize(AnthropicTranslator::requestToOpenAI(request, context));
        if (part == 2) benchmark::DoNotOptimize(json::write(payload));
    }
}
// One run is registered for each stage: parse, translate and write.
BENCHMARK(BM_RequestTranslationParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

// A baseline with plain Boost.JSON on the same body: 0 parses, 1 serializes. These line up with
// stages 0 and 2 above.
void BM_RawBoostParts(benchmark::State& state) {
    const std::string body = agentConversation();
    const auto value = boost::json::parse(body);
    const int part = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (part == 0) benchmark::DoNotOptimize(boost::json::parse(body));
        if (part == 1) benchmark::DoNotOptimize(boost::json::serialize(value));
    }
}
BENCHMARK(BM_RawBoostParts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
