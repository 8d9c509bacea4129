/*
 * Converts thread provenance to and from JSON and turns it into the badge and running texts shown
 * for a thread. A position's harness and via flag are each optional. Decoding treats a null or
 * missing member as absent but rejects a member of the wrong type, and encoding leaves absent
 * members out. integerOf is the shared rule for reading a JSON number as a signed 64-bit integer,
 * and the navigator settings decoding uses it too.
 */
#include "harness/core/continuity/thread_provenance.hpp"

#include <cmath>

namespace wayloft {
namespace {

constexpr std::string_view kSeparator = " \u00B7 ";

std::optional<ThreadProvenance::Position> decodePosition(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    ThreadProvenance::Position position;
    // A wrongly typed member, such as a numeric harness, fails the whole position, and with it
    // decode.
    if (const auto* harness = object->if_contains("harness"); harness && !harness->is_null()) {
        if (!harness->is_string()) return std::nullopt;
        position.harness = std::string(harness->get_string());
    }
    if (const auto* via = object->if_contains("via_wayloft"); via && !via->is_null()) {
        if (!via->is_bool()) return std::nullopt;
        position.viaWayloft = via->get_bool();
    }
    return position;
}

boost::json::object encodePosition(const ThreadProvenance::Position& position) {
    boost::json::object object;
    if (position.harness) object["harness"] = *position.harness;
    if (position.viaWayloft) object["via_wayloft"] = *position.viaWayloft;
    return object;
}

}  // namespace

// uint64 values count only up to INT64_MAX, and doubles only when whole and within [-2^63, 2^63):
// 2.0 gives 2, while 2.5, 1e19, text and booleans give nothing.
std::optional<std::int64_t> integerOf(const boost::json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    }
    if (value.is_double()) {
        double d = value.get_double();
        if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// When the thread is not known to be new, origin stays empty, and the badge then says the origin
// is unknown.
ThreadProvenance::ThreadProvenance(std::string_view harness, bool knownNew) {
    if (knownNew) origin = {std::string(harness), true};
    current = {std::string(harness), true};
}

// Exact identifiers only; nothing, or any other text, gives "Unknown harness".
std::string ThreadProvenance::name(const std::optional<std::string>& harness) {
    if (harness == "opencode") return "OpenCode";
    if (harness == "claude-code") return "Claude Code";
    if (harness == "zaz") return "Zaz";
    return "Unknown harness";
}

// Four cases: no origin harness gives "<current> · origin unknown"; an origin harness without the
// via flag gives "<origin> · origin unknown"; a true flag gives "Wayloft · <origin>"; a false flag
// gives the origin name alone.
std::string ThreadProvenance::badge() const {
    if (!origin.harness) return name(current.harness) + std::string(kSeparator) + "origin unknown";
    if (!origin.viaWayloft) return name(origin.harness) + std::string(kSeparator) + "origin unknown";
    if (*origin.viaWayloft) return "Wayloft" + std::string(kSeparator) + name(origin.harness);
    return name(origin.harness);
}

std::string ThreadProvenance::running() const { return "Wayloft" + std::string(kSeparator) + name(current.harness); }

// All three members must exist. Any integer version is accepted, not only 1.
std::optional<ThreadProvenance> ThreadProvenance::decode(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* schema = object->if_contains("schema_version");
    const auto* origin = object->if_contains("origin");
    const auto* current = object->if_contains("current");
    if (!schema || !origin || !current) return std::nullopt;
    auto version = integerOf(*schema);
    auto originPosition = decodePosition(*origin);
    auto currentPosition = decodePosition(*current);
    if (!version || !originPosition || !currentPosition) return std::nullopt;
    ThreadProvenance provenance;
    provenance.schemaVersion = *version;
    provenance.origin = *originPosition;
    provenance.current = *currentPosition;
    return provenance;
}

boost::json::value toJSON(const ThreadProvenance& provenance) {
    return boost::json::object{
        {"schema_version", provenance.schemaVersion},
        {"origin", encodePosition(provenance.origin)},
        {"current", encodePosition(provenance.current)},
    };
}

}  // namespace wayloft
