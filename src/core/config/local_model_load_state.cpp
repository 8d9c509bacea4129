/*
 * Turns LM Studio's model list into per-model load states and renders one as user text. modelsURL
 * derives the list endpoint from a provider base URL, parse reads the fetched body into a map
 * keyed by model id, and summary describes one entry; integerValue converts the JSON context
 * lengths.
 */
#include "core/config/local_model_load_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cmath>
#include <limits>

#include "core/format/json.hpp"
#include "core/format/numbers.hpp"

namespace corvane {
namespace {

// The integer value of a JSON number; doubles out of range give none rather than overflow.
std::optional<std::int64_t> integerValue(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) {
        // Values above int64's maximum give none.
        if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value->get_uint64());
    }
    if (value->is_double()) {
        // Doubles truncate toward zero, so 4096.7 gives 4096; the ±9.2e18 bound stays inside
        // int64, so the cast cannot overflow.
        const double number = std::trunc(value->get_double());
        if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

}  // namespace

std::string LocalModelLoadState::summary(std::string_view providerTitle) const {
    if (isLoaded) {
        // A loaded model without a reported context length gets the short form; the maximum is
        // appended only when known.
        if (!loadedContextLength) return "Loaded.";
        std::string text = "Loaded with a " + numbers::grouped(*loadedContextLength) + "-token context";
        if (maxContextLength) text += " (model maximum " + numbers::grouped(*maxContextLength) + ")";
        return text + ".";
    }
    const std::string title(providerTitle);
    return "Not loaded in " + title + ". The first request will load it with " + title +
           "'s default context length, which may be too small; load it there with the context you need.";
}

std::optional<std::string> LMStudioModelState::modelsURL(std::string_view apiBase) {
    auto parsed = boost::urls::parse_uri_reference(apiBase);
    // Relative references and URLs without a host give none.
    if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return std::nullopt;
    }
    boost::urls::url url(*parsed);
    url.set_encoded_path("/api/v0/models");
    url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

std::map<std::string, LocalModelLoadState> LMStudioModelState::parse(std::string_view body) {
    std::map<std::string, LocalModelLoadState> states;
    const auto root = json::tryParseObject(body);
    if (!root) return states;
    const boost::json::array* data = json::arrayMember(*root, "data");
    if (!data) return states;
    for (const boost::json::value& element : *data) {
        // One non-object element discards the whole list, not just that entry.
        if (!element.is_object()) return {};
    }
    for (const boost::json::value& element : *data) {
        const boost::json::object& entry = element.get_object();
        const auto id = json::stringMember(entry, "id");
        const auto state = json::stringMember(entry, "state");
        // Entries without a non-empty id or a state string are skipped.
        if (!id || id->empty() || !state) continue;
        LocalModelLoadState loadState{*id, false, std::nullopt, integerValue(entry.if_contains("max_context_length"))};
        if (*state == "loaded") {
            loadState.isLoaded = true;
            loadState.loadedContextLength = integerValue(entry.if_contains("loaded_context_length"));
        } else if (*state != "not-loaded") {
            // States other than "loaded" and "not-loaded" are skipped; the maximum context is read
            // for both, the loaded length only for loaded.
            continue;
        }
        // A repeated id keeps the later entry.
        states[*id] = std::move(loadState);
    }
    return states;
}

}  // namespace corvane
