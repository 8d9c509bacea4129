/*
 * Maps each harness to its stored identifier and back, and converts a harness binding to and from
 * a JSON object. Lookup by name tries the three harnesses against identifier, so each name belongs
 * to one harness. Decoding is strict: a missing or non-text required field, or an unknown harness,
 * throws invalid_argument.
 */
#include "harness/core/continuity/harness.hpp"

#include <stdexcept>

namespace wayloft {

std::string_view identifier(WayloftHarness harness) {
    switch (harness) {
        case WayloftHarness::opencode: return "opencode";
        case WayloftHarness::zaz: return "zaz";
        case WayloftHarness::claudeCode: return "claude-code";
    }
    // Reached only for a value outside the listed enumerators, which falls back to "opencode".
    return "opencode";
}

// Matching is exact and case-sensitive; an unknown name gives nullopt.
std::optional<WayloftHarness> harnessNamed(std::string_view name) {
    for (auto harness : {WayloftHarness::opencode, WayloftHarness::zaz, WayloftHarness::claudeCode})
        if (identifier(harness) == name) return harness;
    return std::nullopt;
}

boost::json::value toJSON(const ContinuityHarnessBinding& binding) {
    boost::json::object object{
        {"harness", identifier(binding.harness)},
        {"attribution_session_id", binding.attributionSessionID},
        {"last_seen_at", binding.lastSeenAt},
    };
    // With no session the key is left out, whereas bind writes it as null.
    if (binding.sessionID) object["session_id"] = *binding.sessionID;
    return object;
}

ContinuityHarnessBinding decodeBinding(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) throw std::invalid_argument("A harness binding is not an object");
    auto text = [&](std::string_view key) -> std::string {
        const auto* member = object->if_contains(key);
        if (!member || !member->is_string())
            throw std::invalid_argument("A harness binding has no text \"" + std::string(key) + "\"");
        return std::string(member->get_string());
    };
    ContinuityHarnessBinding binding;
    auto harness = harnessNamed(text("harness"));
    if (!harness) throw std::invalid_argument("A harness binding names an unknown harness");
    binding.harness = *harness;
    // A missing or null session_id leaves the binding without one; any other non-text value
    // throws.
    if (const auto* session = object->if_contains("session_id"); session && !session->is_null()) {
        if (!session->is_string()) throw std::invalid_argument("A harness binding's \"session_id\" is not text");
        binding.sessionID = std::string(session->get_string());
    }
    binding.attributionSessionID = text("attribution_session_id");
    binding.lastSeenAt = text("last_seen_at");
    return binding;
}

}  // namespace wayloft
