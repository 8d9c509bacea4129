#pragma once
// What LM Studio's own REST interface says about which models are loaded, and with what context.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct LocalModelLoadState {
    std::string modelID;
    bool isLoaded = false;
    std::optional<std::int64_t> loadedContextLength;
    std::optional<std::int64_t> maxContextLength;

    // One line for the user; warns that an unloaded model gets the server's default context.
    std::string summary(std::string_view providerTitle) const;

    bool operator==(const LocalModelLoadState&) const = default;
};

struct LMStudioModelState {
    // Scheme, user information, host and port of the base URL with the path "/api/v0/models";
    // none without a scheme or a host.
    static std::optional<std::string> modelsURL(std::string_view apiBase);
    // Model id to load state; an unreadable list gives an empty map.
    static std::map<std::string, LocalModelLoadState> parse(std::string_view body);
};

}  // namespace corvane
