#pragma once
// "corvane-active": the model id by which a client asks for whatever model the route serves.
#include <set>
#include <string>
#include <string_view>

namespace corvane {

struct ActiveModelAlias {
    static constexpr std::string_view id = "corvane-active";

    // The alias needs an allow-list holding the route's model; any other id passes an
    // empty allow-list or must be listed.
    static bool accepts(std::string_view requestedModel, const std::set<std::string>& allowedModels,
                        std::string_view activeModel);
    // Replaces a "model" of exactly the alias by the route's model; anything it cannot
    // handle comes back unchanged.
    static std::string rewriteJSONBody(const std::string& body, std::string_view activeModel);
};

}  // namespace corvane
