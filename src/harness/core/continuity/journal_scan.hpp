#pragma once
// What journal recovery needs of every line, read without building the line's document:
// most of a long journal is excerpts that recovery never looks at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

struct JournalLineFacts {
    // Each is set only when the line's member of that name is of the right type.
    std::optional<std::string> id;
    std::optional<std::string> collection;
    std::optional<std::int64_t> revision;
    std::optional<std::string> at;
};

// Nothing when the line is not one JSON object (not JSON, not UTF-8, nested too deeply).
std::optional<JournalLineFacts> scanJournalLine(std::string_view line);

}  // namespace wayloft
