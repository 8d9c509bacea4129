/*
 * Measures the project's JSON parse and write on one generated chat request: parse throughput over
 * its text, and write throughput both compact and with pretty printing plus sorted keys. Each
 * benchmark builds its input before the timed loop, so only the measured call runs per iteration.
 * The byte counters turn the times into rates.
 */
#include "core/format/json.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

namespace {

// A chat-completions request of about 28 KB: the shape the proxy parses and writes most.
std::string chatRequest() {
    std::string text = R"({"model":"gpt-4o","stream":true,"temperature":0.7,"messages":[)";
    for (int i = 0; i < 200; ++i) {
        if (i) text += ',';
        text += R"({"role":"user","content":"Explain the change in src/core/format/json.cpp line )" + std::to_string(i) +
                R"( and why it matters for the relay \u00e9\n","weight":)" + std::to_string(i * 0.125) + "}";
    }
    text += "]}";
    return text;
}

void BM_JsonParse(benchmark::State& state) {
    const std::string text = chatRequest();
    for (auto _ : state) benchmark::DoNotOptimize(corvane::json::parse(text));
    // Rate over the input text: iterations times its size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonWriteCompact(benchmark::State& state) {
    const auto value = corvane::json::parse(chatRequest());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = corvane::json::write(value);
        // Output bytes are summed per pass because the written size can differ from the input, for
        // example with pretty-printing whitespace.
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteCompact);

void BM_JsonWriteSortedPretty(benchmark::State& state) {
    const auto value = corvane::json::parse(chatRequest());
    corvane::json::WriteOptions options;
    options.pretty = true;
    options.sortedKeys = true;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = corvane::json::write(value, options);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteSortedPretty);

}  // namespace
