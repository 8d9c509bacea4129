#pragma once
// A capped copy of the answer bytes sent to the client, for the input/output log: a stream's
// as they pass, a buffered answer in one piece. Past the cap the copy is cut and marked so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

class StreamedOutputCapture {
public:
    static constexpr std::int64_t defaultCapBytes = 10485760;

    StreamedOutputCapture(bool captureEnabled, std::int64_t capBytes = defaultCapBytes)
        : captureEnabled_(captureEnabled), capBytes_(capBytes < 0 ? 0 : capBytes) {}

    void append(std::string_view chunk) {
        if (!captureEnabled_ || isTruncated_ || chunk.empty()) return;
        auto room = capBytes_ - static_cast<std::int64_t>(data_.size());
        if (static_cast<std::int64_t>(chunk.size()) <= room) {
            data_.append(chunk);
            return;
        }
        if (room > 0) data_.append(chunk.substr(0, static_cast<std::size_t>(room)));
        isTruncated_ = true;
    }

    std::optional<std::string> capturedOutput() const& {
        if (!captureEnabled_) return std::nullopt;
        return data_;
    }
    std::optional<std::string> capturedOutput() && {
        if (!captureEnabled_) return std::nullopt;
        return std::move(data_);
    }
    const std::string& data() const { return data_; }
    bool isTruncated() const { return isTruncated_; }
    bool captureEnabled() const { return captureEnabled_; }
    std::int64_t capBytes() const { return capBytes_; }

private:
    std::string data_;
    bool isTruncated_ = false;
    bool captureEnabled_;
    std::int64_t capBytes_;
};

}  // namespace corvane
