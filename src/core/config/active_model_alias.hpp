#pragma once
// "corvane-active": the model id by which a client asks for whatever model the route serves.
#include <set>
#include <string>
#include <string_view>

namespace corvane {

class BodyDocument;

struct ActiveModelAlias {
    static constexpr std::string_view id = "corvane-active";

    // The alias needs an allow-list holding the route's model; any other id passes an
    // empty allow-list or must be listed.
    static bool accepts(std::string_view requestedModel, const std::set<std::string>& allowedModels,
                        std::string_view activeModel);
    // Replaces a "model" of exactly the alias by the route's model; anything else is left alone.
    static void rewriteModel(BodyDocument& document, std::string_view activeModel);
};

}  // namespace corvane
