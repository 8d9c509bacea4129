#pragma once
// Strings scanned 32 bytes at a time, for the JSON parser and writer on x86-64 processors
// with AVX2; elsewhere both scan a word at a time.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace corvane::json::wide {

// Read at start-up; text handled before that (by another static initialiser) simply takes
// the word-at-a-time path.
inline const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// One bit per byte that a JSON string cannot hold as it is: below 0x20 or from 0x80 up
// (together one signed comparison), '"', '\\' and `extra` ('"' again when there is none).
[[gnu::target("avx2")]] inline std::uint32_t stops(__m256i bytes, char extra) {
    const __m256i quotes = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')));
    const __m256i all = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes), quotes),
                                        _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(extra)));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(all));
}

[[gnu::target("avx2")]] inline std::uint32_t stops(const char* at, char extra) {
    return stops(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), extra);
}

// The same, with the 32 bytes copied to `to` on the way.
[[gnu::target("avx2")]] inline std::uint32_t copyStops(const char* from, char* to, char extra) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), bytes);
    return stops(bytes, extra);
}

}  // namespace corvane::json::wide
#endif
