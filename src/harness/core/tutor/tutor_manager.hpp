#pragma once
// Reads and writes "tutor.json" and turns the settings into the request header value that
// every OpenCode launch hands to the engine as WLFT_TUTOR_HEADER.
#include "harness/core/paths.hpp"
#include "harness/core/tutor/tutor_configuration.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wayloft {

class WayloftTutorManager {
public:
    static constexpr std::string_view requestHeader = "X-Wayloft-Tutor";

    explicit WayloftTutorManager(WayloftPaths paths) : paths_(std::move(paths)) {}

    // The validated settings; the defaults (disabled) when there is no file. Text that is not
    // JSON gives "Invalid JSON in <path>: <reason>", a file that cannot be read or decoded
    // "Invalid JSON from <path>"; values out of range give the validation message. Never writes.
    WayloftTutorConfiguration load() const;
    // Validates, then replaces "tutor.json" in one step (0600, its folder made 0700).
    void save(const WayloftTutorConfiguration& configuration) const;
    // The envelope as unpadded base64url of its compact JSON; nothing while Tutor is disabled.
    // Reads the file afresh each time and fails as load() does.
    std::optional<std::string> requestHeaderValue() const;

    // The envelope text for a configuration, whether or not it is enabled.
    static std::string headerValue(const WayloftTutorConfiguration& configuration);

private:
    WayloftPaths paths_;
};

}  // namespace wayloft
