/*
 * Checks a requested model id against a route's allow-list, treating the alias specially, and
 * swaps the alias in a request body for the route's active model.
 */
#include "core/config/active_model_alias.hpp"

#include <boost/json/object.hpp>

#include "core/format/body_document.hpp"

namespace corvane {

bool ActiveModelAlias::accepts(std::string_view requestedModel, const std::set<std::string>& allowedModels,
                               std::string_view activeModel) {
    if (requestedModel == id) {
        // Unlike any other id, the alias is refused on an empty allow-list and passes only when
        // the active model itself is listed.
        return !allowedModels.empty() && allowedModels.contains(std::string(activeModel));
    }
    return allowedModels.empty() || allowedModels.contains(std::string(requestedModel));
}

void ActiveModelAlias::rewriteModel(BodyDocument& document, std::string_view activeModel) {
    if (activeModel.empty() || !document.isObject()) return;
    const auto* model = document.viewObject().if_contains("model");
    if (!model || !model->is_string() || model->get_string() != id) return;
    document.object()["model"] = activeModel;
    document.rewritten();
}

}  // namespace corvane
