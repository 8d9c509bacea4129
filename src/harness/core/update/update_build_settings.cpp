// Alone in its file: a build configured with other update settings links its own definition
// of WayloftUpdateBuildSettings::compiled() in place of this one.
#include "harness/core/update/update_manager.hpp"

#ifndef WLFT_UPDATE_FEED_URL
#define WLFT_UPDATE_FEED_URL ""
#endif
#ifndef CORVANE_UPDATE_PUBLIC_KEY
#define CORVANE_UPDATE_PUBLIC_KEY ""
#endif

namespace wayloft {

WayloftUpdateBuildSettings WayloftUpdateBuildSettings::compiled() {
    return {WLFT_UPDATE_FEED_URL, CORVANE_UPDATE_PUBLIC_KEY};
}

}  // namespace wayloft
