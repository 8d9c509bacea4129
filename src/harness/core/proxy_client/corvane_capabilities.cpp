/*
 * Turns the capabilities JSON that a corvane program prints into version numbers and back, and
 * checks them against the harness's minimum versions. decode requires four integer keys and
 * accepts three optional ones; encoded writes every required key and only the optional keys that
 * are present. versionMap flattens all seven into one map, with 0 for any absent optional key, and
 * isCompatible compares that map with Wayloft::minimumCorvaneCapabilities().
 */
#include "harness/core/proxy_client/corvane_capabilities.hpp"

#include "harness/core/wayloft.hpp"

namespace wayloft {
namespace {

// Returns nothing only for an absent key that is not required; a present key of the wrong type
// throws even when optional.
std::optional<std::int64_t> integerMember(const AnyJSON::Object& object, const char* key, bool required) {
    auto found = object.find(std::string_view(key));
    if (found == object.end()) {
        if (required) throw AnyJSONDecodingError(std::string("The capability \"") + key + "\" is missing");
        return std::nullopt;
    }
    // A whole number only: 2.5 and "2" are refused.
    auto integer = found->second.integerValue();
    if (!integer) throw AnyJSONDecodingError(std::string("The capability \"") + key + "\" is not an integer");
    return integer;
}

}  // namespace

std::optional<CorvaneCapabilities> CorvaneCapabilities::decode(const AnyJSON& value) {
    if (value.isNull()) return std::nullopt;
    const AnyJSON::Object* object = value.objectValue();
    if (!object) throw AnyJSONDecodingError("The capabilities are not an object");
    CorvaneCapabilities capabilities;
    // A required lookup never returns empty, so dereferencing it is sound.
    capabilities.routeControl = *integerMember(*object, "route_control", true);
    capabilities.activeModelAliasing = *integerMember(*object, "active_model_aliasing", true);
    capabilities.requestAttribution = *integerMember(*object, "request_attribution", true);
    capabilities.sessionStorage = *integerMember(*object, "session_storage", true);
    capabilities.independentRequest = integerMember(*object, "independent_request", false);
    capabilities.routeMetadata = integerMember(*object, "route_metadata", false);
    capabilities.attributedUsage = integerMember(*object, "attributed_usage", false);
    return capabilities;
}

AnyJSON CorvaneCapabilities::encoded() const {
    AnyJSON::Object object;
    auto put = [&](const char* key, std::optional<std::int64_t> version) {
        // Versions are written as JSON numbers, since the integers are carried as doubles.
        if (version) object.emplace(key, AnyJSON::number(static_cast<double>(*version)));
    };
    put("route_control", routeControl);
    put("active_model_aliasing", activeModelAliasing);
    put("request_attribution", requestAttribution);
    put("session_storage", sessionStorage);
    put("independent_request", independentRequest);
    put("route_metadata", routeMetadata);
    put("attributed_usage", attributedUsage);
    return AnyJSON::object(std::move(object));
}

std::map<std::string, std::int64_t> CorvaneCapabilities::versionMap() const {
    return {
        {"route_control", routeControl},
        {"active_model_aliasing", activeModelAliasing},
        {"request_attribution", requestAttribution},
        {"session_storage", sessionStorage},
        {"independent_request", independentRequest.value_or(0)},
        {"route_metadata", routeMetadata.value_or(0)},
        {"attributed_usage", attributedUsage.value_or(0)},
    };
}

bool CorvaneCapabilities::isCompatible() const {
    const auto versions = versionMap();
    // A minimum naming a capability absent from the map fails only when it asks for more than 0.
    for (const auto& [name, minimum] : Wayloft::minimumCorvaneCapabilities()) {
        auto found = versions.find(name);
        if (found == versions.end()) {
            if (minimum > 0) return false;
        } else if (found->second < minimum) {
            return false;
        }
    }
    return true;
}

}  // namespace wayloft
