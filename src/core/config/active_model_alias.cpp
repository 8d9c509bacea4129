#include "core/config/active_model_alias.hpp"

#include <boost/json/object.hpp>

#include "core/format/json.hpp"

namespace corvane {

bool ActiveModelAlias::accepts(std::string_view requestedModel, const std::set<std::string>& allowedModels,
                               std::string_view activeModel) {
    if (requestedModel == id) {
        return !allowedModels.empty() && allowedModels.contains(std::string(activeModel));
    }
    return allowedModels.empty() || allowedModels.contains(std::string(requestedModel));
}

std::string ActiveModelAlias::rewriteJSONBody(const std::string& body, std::string_view activeModel) {
    if (activeModel.empty()) return body;
    auto object = json::tryParseObject(body);
    if (!object) return body;
    const auto model = json::stringMember(*object, "model");
    if (!model || *model != id) return body;
    (*object)["model"] = activeModel;
    try {
        return json::write(*object);
    } catch (const json::WriteError&) {
        return body;
    }
}

}  // namespace corvane
