#pragma once
// Who sent a proxied request: the client program, its session and the role.
//
// Binding per request. C++ has no task-local values, so the engine carries the
// validated attribution with the request and hands it over explicitly:
//
//   auto attribution = RequestAttribution::validated(client, sessionID, role);
//   // keep `attribution` in the request's state, copy it into every task of the request
//   stats->recordAsync(record, attribution, done);   // explicit, safe across co_await
//
// For synchronous code there is also a thread-local binding:
//
//   RequestAttributionContext::Scope scope(attribution);  // bound until scope ends
//   RequestAttributionContext::current();                 // what is bound on this thread
//
// A thread-local binding does not follow a coroutine that resumes on another
// thread; code that suspends must pass the value explicitly (or rebind a Scope
// after each resumption).
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct RequestAttribution {
    std::string client;
    std::string sessionID;
    std::string role;

    bool operator==(const RequestAttribution&) const = default;

    // Normalises the three raw texts or rejects the whole attribution.
    static std::optional<RequestAttribution> validated(const std::optional<std::string>& client,
                                                       const std::optional<std::string>& sessionID,
                                                       const std::optional<std::string>& role);
    // Header names are matched without regard to case; the first matching entry counts.
    static std::optional<RequestAttribution> validated(
        const std::vector<std::pair<std::string, std::string>>& headers);
    static std::optional<RequestAttribution> validated(const std::map<std::string, std::string>& headers);

    boost::json::value toJson() const;
    // Absent when a key is missing or not text.
    static std::optional<RequestAttribution> fromJson(const boost::json::value& value);
};

namespace attribution {
inline constexpr std::string_view clientHeader = "X-Corvane-Client";
inline constexpr std::string_view sessionIDHeader = "X-Corvane-Session-ID";
inline constexpr std::string_view roleHeader = "X-Corvane-Role";
inline constexpr std::string_view defaultRole = "lead";
inline constexpr std::string_view allowedClients[] = {"wayloft", "ziroz-adava", "fernhold"};
inline constexpr std::string_view allowedRoles[] = {"lead", "navigator"};
}  // namespace attribution

class RequestAttributionContext {
public:
    // The attribution bound on this thread, absent outside any binding.
    static std::optional<RequestAttribution> current();

    // Binds a value (which may be absent) until destruction, then restores the previous one.
    class Scope {
    public:
        explicit Scope(std::optional<RequestAttribution> attribution);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::optional<RequestAttribution> previous_;
    };
};

}  // namespace corvane
