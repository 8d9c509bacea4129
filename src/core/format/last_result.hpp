#pragma once
// The result of a pure function of a text, kept for the last text it was asked about. Every
// exchange asks the same questions about the configuration's own URLs and the session's names;
// a thread_local instance answers the repeats without parsing or hashing again.
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

template <class Result>
class LastResult {
public:
    template <class Compute>
    const Result& get(std::string_view key, Compute&& compute) {
        return get(key, {}, std::forward<Compute>(compute));
    }

    // Keyed by two texts together.
    template <class Compute>
    const Result& get(std::string_view first, std::string_view second, Compute&& compute) {
        if (!result_ || first != first_ || second != second_) {
            result_.reset();  // a computation that throws leaves nothing behind
            result_.emplace(compute());
            first_.assign(first);
            second_.assign(second);
        }
        return *result_;
    }

private:
    std::string first_;
    std::string second_;
    std::optional<Result> result_;
};

}  // namespace corvane
