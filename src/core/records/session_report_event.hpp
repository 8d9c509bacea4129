#pragma once
// One line of the session journal: a request record with its attribution.
#include "core/format/json.hpp"
#include "core/format/uuid.hpp"
#include "core/records/request_record.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct SessionReportEvent {
    static constexpr std::int64_t currentSchemaVersion = 2;

    Uuid id;
    std::int64_t schemaVersion = currentSchemaVersion;
    std::string source;
    std::string sessionID;
    std::optional<std::string> role;
    RequestRecord record;

    bool operator==(const SessionReportEvent&) const = default;

    // id as upper-case canonical text; role left out when absent.
    boost::json::object toJson() const;
    // Throws json::DecodeError.
    static SessionReportEvent fromJson(const boost::json::object& object);
    // One compact line without the line feed. Throws json::WriteError for a non-finite real.
    std::string encodedLine(const json::WriteOptions& options = {}) const;
    // Absent when the text is not JSON or not an event.
    static std::optional<SessionReportEvent> decodeLine(std::string_view line);
};

}  // namespace corvane
