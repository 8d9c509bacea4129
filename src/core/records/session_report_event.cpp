/*
 * Converts a journal event to and from a JSON object and one text line. toJson and fromJson use
 * the same member names, so one reads what the other writes. encodedLine writes toJson's object,
 * and decodeLine turns both unparseable text and decode errors into an absent result, so a reader
 * can skip a bad line.
 */
#include "core/records/session_report_event.hpp"

#include "core/format/json_fields.hpp"

namespace corvane {

boost::json::object SessionReportEvent::toJson() const {
    boost::json::object o;
    o["id"] = id.upper();
    o["schemaVersion"] = schemaVersion;
    o["source"] = source;
    o["sessionID"] = sessionID;
    if (role) o["role"] = *role;
    o["record"] = record.toJson();
    return o;
}

SessionReportEvent SessionReportEvent::fromJson(const boost::json::object& o) {
    SessionReportEvent event;
    const auto idText = json::requiredString(o, "id");
    const auto id = Uuid::parse(idText);
    // Uuid::parse reports bad text by returning nothing; this turns it into the same DecodeError
    // that the json helpers throw, which decodeLine catches.
    if (!id) throw json::DecodeError("Member \"id\" is not a UUID.");
    event.id = *id;
    event.schemaVersion = json::requiredInt(o, "schemaVersion");
    event.source = json::requiredString(o, "source");
    event.sessionID = json::requiredString(o, "sessionID");
    // Role is optional here, matching toJson, which leaves it out when absent.
    event.role = json::optionalString(o, "role");
    event.record = RequestRecord::fromJson(json::requiredObject(o, "record"));
    return event;
}

std::string SessionReportEvent::encodedLine(const json::WriteOptions& options) const {
    return json::write(toJson(), options);
}

std::optional<SessionReportEvent> SessionReportEvent::decodeLine(std::string_view line) {
    auto object = json::tryParseObject(line);
    if (!object) return std::nullopt;
    try {
        return fromJson(*object);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace corvane
