#include "core/upstream/line_splitter.hpp"

#include "core/format/text.hpp"

namespace corvane::UpstreamClient {
namespace {

// The first CR or LF at or after `from` (find_first_of looks each byte up in the set).
std::size_t lineBreak(std::string_view bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || bytes[i] == '\r') return i;
    }
    return std::string_view::npos;
}

}  // namespace

void LineSplitter::emit(std::vector<std::string>& lines) {
    if (partial_.empty()) return;
    std::string line = text::isValidUtf8(partial_) ? std::move(partial_) : text::repairUtf8(partial_);
    line.push_back('\n');
    lines.push_back(std::move(line));
    partial_.clear();
    partial_.reserve(256);  // the next line, in one allocation most of the time
}

bool LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
    std::size_t index = 0;
    // The LF of a CR LF pair split across two chunks.
    if (lastWasCR_ && !bytes.empty() && bytes.front() == '\n') index = 1;
    lastWasCR_ = false;
    while (index < bytes.size()) {
        std::size_t end = lineBreak(bytes, index);
        std::string_view piece = bytes.substr(index, end == std::string_view::npos ? std::string_view::npos : end - index);
        if (partial_.size() + piece.size() > maxLineBytes_) return false;
        partial_.append(piece);
        if (end == std::string_view::npos) break;
        emit(lines);
        if (bytes[end] == '\r') {
            if (end + 1 < bytes.size()) {
                index = bytes[end + 1] == '\n' ? end + 2 : end + 1;
            } else {
                lastWasCR_ = true;
                index = end + 1;
            }
        } else {
            index = end + 1;
        }
    }
    return true;
}

void LineSplitter::finish(std::vector<std::string>& lines) {
    emit(lines);
    lastWasCR_ = false;
}

}  // namespace corvane::UpstreamClient
