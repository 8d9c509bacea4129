#pragma once
// Splits a byte stream into lines at LF, CR or CR LF, across chunk borders. Empty lines
// are dropped; each delivered line is its text (invalid UTF-8 repaired) plus "\n".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::UpstreamClient {

class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

    // Appends the complete lines of `bytes` to `lines`. False when a line grows past the
    // limit (nothing more can be fed then).
    bool feed(std::string_view bytes, std::vector<std::string>& lines);
    // The last line, when the body ended without a terminator.
    void finish(std::vector<std::string>& lines);

private:
    void emit(std::vector<std::string>& lines);

    std::size_t maxLineBytes_;
    std::string partial_;
    bool lastWasCR_ = false;
};

}  // namespace corvane::UpstreamClient
