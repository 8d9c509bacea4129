// The update settings of a wlft built for the update tests (values from the test build).
#include "harness/core/update/update_manager.hpp"

namespace wayloft {

WayloftUpdateBuildSettings WayloftUpdateBuildSettings::compiled() {
    return {WLFT_TEST_UPDATE_FEED_URL, WLFT_TEST_UPDATE_PUBLIC_KEY};
}

}  // namespace wayloft
