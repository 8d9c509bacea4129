/*
 * Validates the client, session and role texts of a proxied request, either given directly or
 * looked up in a header list, and turns them into a normalised RequestAttribution. It also
 * converts that value to and from JSON and keeps a per-thread binding. validated() trims and
 * lowercases the client and role and checks each against its allowed list. It accepts only a
 * session ID in the dashed 36-character form that Uuid::parse also accepts. Scope sets the
 * thread-local binding and puts back the previous one, so nested scopes must end in reverse order
 * of creation.
 */
#include "core/records/request_attribution.hpp"

#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/format/uuid.hpp"

#include <algorithm>
#include <cctype>
#include <boost/json/object.hpp>

namespace corvane {
namespace {

// The per-thread value behind current(). It is empty until a Scope binds one, and each Scope
// restores what it found.
thread_local std::optional<RequestAttribution> boundAttribution;

// Checks shape only: exactly 36 characters, with dashes at 8, 13, 18 and 23 and hex digits of
// either case everywhere else.
bool isCanonicalUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// A linear scan in the container's own order. For a std::map that is key order, so when both
// "X-Corvane-Client" and "x-corvane-client" are present, the upper-case one sorts first and wins.
template <typename Headers>
std::optional<std::string> firstValue(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoringAsciiCase(key, name)) return value;
    }
    return std::nullopt;
}

template <typename Headers>
std::optional<RequestAttribution> validatedFromHeaders(const Headers& headers) {
    // A missing header becomes an empty optional. That fails the client and session checks but
    // yields the default role.
    return RequestAttribution::validated(firstValue(headers, attribution::clientHeader),
                                         firstValue(headers, attribution::sessionIDHeader),
                                         firstValue(headers, attribution::roleHeader));
}

template <std::size_t N>
bool isOneOf(const std::string& value, const std::string_view (&allowed)[N]) {
    return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

}  // namespace

std::optional<RequestAttribution> RequestAttribution::validated(const std::optional<std::string>& client,
                                                                const std::optional<std::string>& sessionID,
                                                                const std::optional<std::string>& role) {
    // An absent client becomes the empty string, which matches no allowed entry and is refused.
    // For example, " Wayloft " becomes "wayloft".
    const std::string normalizedClient = client ? text::lowercasedAscii(text::trimmed(*client)) : std::string();
    if (!isOneOf(normalizedClient, attribution::allowedClients)) return std::nullopt;

    if (!sessionID) return std::nullopt;
    const std::string trimmedSession = text::trimmed(*sessionID);
    // The shape check runs before Uuid::parse, so only the dashed form gets through; a parse
    // failure is still refused below.
    if (!isCanonicalUuidText(trimmedSession)) return std::nullopt;
    const auto uuid = Uuid::parse(trimmedSession);
    if (!uuid) return std::nullopt;

    // A role that is present but blank is refused, not defaulted.
    const std::string normalizedRole =
        role ? text::lowercasedAscii(text::trimmed(*role)) : std::string(attribution::defaultRole);
    if (!isOneOf(normalizedRole, attribution::allowedRoles)) return std::nullopt;

    // The session is rewritten through uuid->lower(), so upper-case hex input is stored in lower
    // case.
    return RequestAttribution{normalizedClient, uuid->lower(), normalizedRole};
}

std::optional<RequestAttribution> RequestAttribution::validated(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    return validatedFromHeaders(headers);
}

std::optional<RequestAttribution> RequestAttribution::validated(const std::map<std::string, std::string>& headers) {
    return validatedFromHeaders(headers);
}

boost::json::value RequestAttribution::toJson() const {
    return boost::json::object{{"client", client}, {"sessionID", sessionID}, {"role", role}};
}

// Nothing is trimmed, lowercased or checked against the allowed lists here: stored values come
// back exactly as written.
std::optional<RequestAttribution> RequestAttribution::fromJson(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    auto client = json::stringMember(*object, "client");
    auto sessionID = json::stringMember(*object, "sessionID");
    auto role = json::stringMember(*object, "role");
    if (!client || !sessionID || !role) return std::nullopt;
    return RequestAttribution{std::move(*client), std::move(*sessionID), std::move(*role)};
}

std::optional<RequestAttribution> RequestAttributionContext::current() { return boundAttribution; }

// The current binding is moved out before the new one is installed. The destructor moves it back,
// so an inner scope restores the outer value.
RequestAttributionContext::Scope::Scope(std::optional<RequestAttribution> attribution)
    : previous_(std::move(boundAttribution)) {
    boundAttribution = std::move(attribution);
}

RequestAttributionContext::Scope::~Scope() { boundAttribution = std::move(previous_); }

}  // namespace corvane
