#pragma once
// The engine plug-in that keeps the live session lease's activity current and delivers
// queued cockpit signals as engine commands. Written into every engine configuration.
#include <string_view>

namespace wayloft {

struct WayloftCockpitPlugin {
    WayloftCockpitPlugin() = delete;

    // The whole JavaScript module, written unchanged as "plugins/wayloft-cockpit.js".
    static const std::string_view source;
};

}  // namespace wayloft
