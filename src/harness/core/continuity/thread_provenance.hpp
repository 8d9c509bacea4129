#pragma once
// Where a thread began and which harness entered it last, with the texts shown for them.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

struct ThreadProvenance {
    struct Position {
        std::optional<std::string> harness;
        std::optional<bool> viaWayloft;
        bool operator==(const Position&) const = default;
    };

    std::int64_t schemaVersion = 1;
    Position origin;
    Position current;

    // The origin is this harness through the wrapper only when the thread is known to be new.
    ThreadProvenance(std::string_view harness, bool knownNew);
    ThreadProvenance() = default;

    static std::string name(const std::optional<std::string>& harness);
    std::string badge() const;
    std::string running() const;

    // Nothing when "schema_version" is not an integer or "origin" or "current" is not an object.
    static std::optional<ThreadProvenance> decode(const boost::json::value& value);

    bool operator==(const ThreadProvenance&) const = default;
};

// Absent position members are left out.
boost::json::value toJSON(const ThreadProvenance& provenance);

// A number that holds an integer within the signed 64-bit range.
std::optional<std::int64_t> integerOf(const boost::json::value& value);

}  // namespace wayloft
