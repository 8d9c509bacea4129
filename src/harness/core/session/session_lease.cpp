/*
 * Converts the session lease and status to and from JSON, and maps the activity and mode
 * enumerations to their raw strings through two fixed tables. toJSON builds the object the lease
 * file holds, encodeSessionLease prints it in the file form, and decodeSessionLease reads it back,
 * giving nothing rather than throwing on any malformed or missing field. rawValue indexes a table
 * by the enumerator's number, and the parsers turn the index of a match back into an enumerator,
 * so each table's order must match its enumeration. Lease dates are read either as whole-second
 * ISO 8601 or with a fraction of one to nine digits.
 */
#include "harness/core/session/session_lease.hpp"

#include "harness/core/any_json.hpp"
#include "harness/core/continuity/thread_provenance.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <limits>

namespace wayloft {
namespace {

// The harness writes whole seconds; the engine plug-in adds milliseconds.
std::optional<Date> leaseDate(std::string_view text) {
    // Whole-second text is taken as it is. Anything else must be exactly 19 characters of date and
    // time, a dot at index 19, the fraction and a final Z.
    if (auto whole = parseISO8601(text)) return whole;
    std::size_t dot = text.find('.');
    if (dot != 19 || text.size() < 22 || text.back() != 'Z') return std::nullopt;
    std::string_view fraction = text.substr(20, text.size() - 21);
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    std::int64_t nanoseconds = 0;
    // The fraction is padded on the right to nine digits: ".250Z" gives "250", read as 250000000
    // nanoseconds. A non-digit anywhere rejects the text.
    for (std::size_t i = 0; i < 9; ++i) {
        char digit = i < fraction.size() ? fraction[i] : '0';
        if (digit < '0' || digit > '9') return std::nullopt;
        nanoseconds = nanoseconds * 10 + (digit - '0');
    }
    // The first 19 characters get a Z of their own, so the whole-second parser judges the date and
    // time. The nanoseconds are then cast to Date's duration, which drops whatever finer part that
    // duration cannot hold.
    auto whole = parseISO8601(std::string(text.substr(0, 19)) + "Z");
    if (!whole) return std::nullopt;
    return *whole + std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(nanoseconds));
}

// The Nth string is the raw value of the Nth enumerator, so entries must stay in the enumeration's
// order.
constexpr std::array<std::string_view, 7> kActivities{"starting", "idle",  "thinking", "tool",
                                                      "waiting_permission", "error", "ended"};
constexpr std::array<std::string_view, 4> kModes{"normal", "quick", "standard", "deep"};

}  // namespace

std::string_view rawValue(WayloftSessionActivity activity) { return kActivities[static_cast<std::size_t>(activity)]; }
std::string_view rawValue(WayloftSessionMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

// A linear search for an exact, case-sensitive match whose index becomes the enumerator, so
// unknown or differently cased text gives nothing.
std::optional<WayloftSessionActivity> sessionActivity(std::string_view raw) {
    for (std::size_t i = 0; i < kActivities.size(); ++i)
        if (kActivities[i] == raw) return static_cast<WayloftSessionActivity>(i);
    return std::nullopt;
}

std::optional<WayloftSessionMode> sessionMode(std::string_view raw) {
    for (std::size_t i = 0; i < kModes.size(); ++i)
        if (kModes[i] == raw) return static_cast<WayloftSessionMode>(i);
    return std::nullopt;
}

boost::json::value toJSON(const WayloftSessionLease& lease, DateStyle style) {
    // The required keys are always written, and the session identifier goes out in upper case.
    boost::json::object object{
        {"schema_version", lease.schemaVersion},
        {"session_id", lease.sessionID.upper()},
        {"pid", lease.pid},
        {"process_start_token", lease.processStartToken},
        {"repository", lease.repository},
        {"mode", rawValue(lease.mode)},
        {"started_at", encodeDate(lease.startedAt, style)},
        {"updated_at", encodeDate(lease.updatedAt, style)},
        {"activity", rawValue(lease.activity)},
        {"wayloft_version", lease.wayloftVersion},
        {"behavior_pack_version", lease.behaviorPackVersion},
    };
    if (lease.engineSessionID) object["engine_session_id"] = *lease.engineSessionID;
    if (lease.harness) object["harness"] = identifier(*lease.harness);
    if (lease.harnessSessionID) object["harness_session_id"] = *lease.harnessSessionID;
    if (lease.projection) object["projection"] = *lease.projection;
    if (lease.pidNamespace) object["pid_namespace"] = *lease.pidNamespace;
    // Capabilities are always written as an object, empty when the lease has none.
    boost::json::object capabilities;
    for (const auto& [key, level] : lease.capabilities) capabilities[key] = level;
    object["capabilities"] = std::move(capabilities);
    return object;
}

std::string encodeSessionLease(const WayloftSessionLease& lease) {
    return writeJSON(toJSON(lease, DateStyle::iso8601), kPrintedJSON);
}

boost::json::value toJSON(const WayloftSessionStatus& status, DateStyle style) {
    boost::json::object object{
        {"active", status.active},
        {"pending_signals", status.pendingSignals},
        {"acknowledged_signals", status.acknowledgedSignals},
    };
    if (status.lease) object["lease"] = toJSON(*status.lease, style);
    return object;
}

std::optional<WayloftSessionLease> decodeSessionLease(std::string_view text) {
    // Nesting deeper than the shared limit fails the parse instead of recursing further. A parse
    // error, or a top-level value that is not an object, gives nothing.
    boost::json::parse_options options;
    options.max_depth = AnyJSON::kMaxDepth;
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error, {}, options);
    const auto* object = error ? nullptr : value.if_object();
    if (!object) return std::nullopt;

    // For required text, a key that is absent and a value that is not a string both count as
    // missing.
    auto text_ = [&](std::string_view key) -> std::optional<std::string> {
        const auto* member = object->if_contains(key);
        if (!member || !member->is_string()) return std::nullopt;
        return std::string(member->get_string());
    };
    // For optional text, absent and null both mean no value. A present value of another type
    // clears `ok`, which rejects the whole lease once every optional key has been read.
    auto optionalText = [&](std::string_view key, bool& ok) -> std::optional<std::string> {
        const auto* member = object->if_contains(key);
        if (!member || member->is_null()) return std::nullopt;
        if (!member->is_string()) ok = false;
        else return std::string(member->get_string());
        return std::nullopt;
    };

    WayloftSessionLease lease;
    const auto* schema = object->if_contains("schema_version");
    const auto* pid = object->if_contains("pid");
    auto schemaValue = schema ? integerOf(*schema) : std::nullopt;
    auto pidValue = pid ? integerOf(*pid) : std::nullopt;
    auto session = text_("session_id");
    auto token = text_("process_start_token");
    auto repository = text_("repository");
    auto mode = text_("mode");
    auto started = text_("started_at");
    auto updated = text_("updated_at");
    auto activity = text_("activity");
    auto version = text_("wayloft_version");
    auto pack = text_("behavior_pack_version");
    const auto* capabilities = object->if_contains("capabilities");
    // Every required key must be present with the right type before any value is interpreted.
    // Capabilities must be an object, even if it is empty.
    if (!schemaValue || !pidValue || !session || !token || !repository || !mode || !started || !updated ||
        !activity || !version || !pack || !capabilities || !capabilities->is_object())
        return std::nullopt;
    // The pid is read as a 64-bit integer and must fit the lease's 32-bit field before it is
    // narrowed.
    if (*pidValue < std::numeric_limits<std::int32_t>::min() || *pidValue > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    auto id = Uuid::parse(*session);
    auto startedAt = leaseDate(*started);
    auto updatedAt = leaseDate(*updated);
    if (!id || !startedAt || !updatedAt) return std::nullopt;
    auto modeValue = sessionMode(*mode);
    auto activityValue = sessionActivity(*activity);
    if (!modeValue || !activityValue) return std::nullopt;

    bool ok = true;
    lease.engineSessionID = optionalText("engine_session_id", ok);
    lease.harnessSessionID = optionalText("harness_session_id", ok);
    lease.projection = optionalText("projection", ok);
    // A harness name that harnessNamed does not know rejects the lease outright. A non-string
    // harness value is rejected later, through `ok`.
    if (auto harness = optionalText("harness", ok)) {
        lease.harness = harnessNamed(*harness);
        if (!lease.harness) return std::nullopt;
    }
    // pid_namespace may be absent or null; any other value must be an integer.
    if (const auto* space = object->if_contains("pid_namespace"); space && !space->is_null()) {
        lease.pidNamespace = integerOf(*space);
        if (!lease.pidNamespace) return std::nullopt;
    }
    if (!ok) return std::nullopt;
    // Each capability level must be an integer that fits an int, and one bad level rejects the
    // whole lease.
    for (const auto& member : capabilities->get_object()) {
        auto level = integerOf(member.value());
        if (!level || *level < std::numeric_limits<int>::min() || *level > std::numeric_limits<int>::max())
            return std::nullopt;
        lease.capabilities[std::string(member.key())] = static_cast<int>(*level);
    }
    lease.schemaVersion = *schemaValue;
    lease.sessionID = *id;
    lease.pid = static_cast<std::int32_t>(*pidValue);
    lease.processStartToken = *token;
    lease.repository = *repository;
    lease.mode = *modeValue;
    lease.startedAt = *startedAt;
    lease.updatedAt = *updatedAt;
    lease.activity = *activityValue;
    lease.wayloftVersion = *version;
    lease.behaviorPackVersion = *pack;
    return lease;
}

}  // namespace wayloft
