#pragma once
// Seeded random edits of a JSON text (replace, insert, erase, repeat a stretch), for tests
// that feed a parser broken and odd documents.
#include <cstddef>
#include <random>
#include <string>

namespace corvane::testing {

// Applies 1 to maxEdits edits drawn from `random`; inserted bytes come from `alphabet`.
template <typename Random>
std::string mutatedJson(std::string text, Random& random, const std::string& alphabet, int maxEdits) {
    const int edits = 1 + static_cast<int>(random() % static_cast<unsigned>(maxEdits));
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 4) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[random() % alphabet.size()]); break;
        case 2: text.erase(at, 1 + random() % 3); break;
        default: text.insert(at, text.substr(at, random() % 16)); break;
        }
    }
    return text;
}

}  // namespace corvane::testing
