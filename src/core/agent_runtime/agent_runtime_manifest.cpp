/*
 * Turns the runtime manifest into JSON and back. Both written forms come from one object builder
 * that emits all seven keys. decode is the strict reverse: it refuses anything missing, mistyped
 * or carrying a fractional date, so status can treat nullopt as a manifest to replace.
 */
#include "core/agent_runtime/agent_runtime_manifest.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "core/format/json.hpp"

namespace corvane {

namespace {

boost::json::object toObject(const AgentRuntimeManifest& manifest) {
    return {{"schema", manifest.schema},
            {"engine", manifest.engine},
            {"engineVersion", manifest.engineVersion},
            {"architecture", manifest.architecture},
            {"archiveSHA256", manifest.archiveSHA256},
            {"executableSHA256", manifest.executableSHA256},
            {"installedAt", dates::iso8601(manifest.installedAt)}};
}

// A JSON number that holds an integer, whatever form it was written in.
std::optional<std::int64_t> integerValue(const boost::json::value& value) {
    // Accepts 2, an unsigned value up to INT64_MAX, or 2.0; refuses 2.5, values past the bounds,
    // and non-numbers. The ±9.2e18 bound stays inside the int64 range, so the cast cannot
    // overflow.
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    }
    if (value.is_double()) {
        const double number = value.get_double();
        if (std::trunc(number) != number || number < -9.2e18 || number > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

}  // namespace

std::string AgentRuntimeManifest::encoded() const {
    json::WriteOptions options;
    options.pretty = true;
    options.sortedKeys = true;
    options.escapeSlashes = false;
    return json::write(toObject(*this), options);
}

std::string AgentRuntimeManifest::compactJSON() const { return json::write(toObject(*this), json::machineReadable); }

std::optional<AgentRuntimeManifest> AgentRuntimeManifest::decode(std::string_view bytes) {
    const auto object = json::tryParseObject(bytes);
    if (!object) return std::nullopt;
    AgentRuntimeManifest manifest;
    const auto* schema = object->if_contains("schema");
    const auto schemaValue = schema ? integerValue(*schema) : std::nullopt;
    if (!schemaValue) return std::nullopt;
    manifest.schema = *schemaValue;
    // Each key is paired with the field it fills; the first key that is absent or not a string
    // ends the decode.
    const std::pair<const char*, std::string*> texts[] = {
        {"engine", &manifest.engine},
        {"engineVersion", &manifest.engineVersion},
        {"architecture", &manifest.architecture},
        {"archiveSHA256", &manifest.archiveSHA256},
        {"executableSHA256", &manifest.executableSHA256},
    };
    for (const auto& [key, field] : texts) {
        const auto text = json::stringMember(*object, key);
        if (!text) return std::nullopt;
        *field = *text;
    }
    const auto installedAt = json::stringMember(*object, "installedAt");
    // Whole seconds only: the file is written that way and read back the same way.
    if (!installedAt || (installedAt->size() > 19 && (*installedAt)[19] == '.')) return std::nullopt;
    const auto date = dates::parseIso8601(*installedAt);
    if (!date) return std::nullopt;
    manifest.installedAt = *date;
    return manifest;
}

}  // namespace corvane
