#include "harness/core/wayloft.hpp"

namespace wayloft {

const std::map<std::string, int>& Wayloft::minimumCorvaneCapabilities() {
    static const std::map<std::string, int> minimum{
        {"route_control", 2},   {"active_model_aliasing", 1}, {"request_attribution", 2},
        {"session_storage", 2}, {"independent_request", 1},   {"route_metadata", 2},
        {"attributed_usage", 2},
    };
    return minimum;
}

}  // namespace wayloft
