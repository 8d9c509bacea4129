/*
 * Fetches one provider's GET <base>/models listing, turns its JSON into UpstreamModel records and
 * returns their ids; it also has helpers that filter id lists. fetchListing builds the request
 * with an optional Authorization header and maps HTTP and transport failures to Error. It then
 * normalizes the body, parses it with parseModelMetadata, drops non-chat ids and saves the records
 * to the catalogue store under the normalized base. For providers with a fixed fallback list, some
 * statuses and a JSON body of the wrong shape return that list with a Fallback note instead of
 * failing.
 */
#include "core/models/model_discovery.hpp"

#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/models/model_catalog_store.hpp"
#include "core/platform/http_get.hpp"
#include "core/translation/provider_response_normalization.hpp"
#include "core/upstream/openrouter_attribution.hpp"
#include "core/upstream/upstream_client.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <set>

namespace corvane::ModelDiscovery {

namespace {

// Listing prices are per token, while records store prices per million tokens.
constexpr double tokensPerMillion = 1'000'000.0;

// Accepts a JSON number or a decimal string and scales it to a per-million price. Example:
// "0.000002" gives 2.0. A missing, empty, non-numeric, negative, infinite or overflowing value
// gives nothing.
std::optional<double> parsePrice(const boost::json::value* value) {
    if (!value) return std::nullopt;
    double price = 0;
    if (value->is_number()) {
        price = value->to_number<double>();
    } else if (value->is_string()) {
        std::string_view text = value->get_string();
        // std::from_chars rejects a leading '+', so one is stripped first. The rest must parse in
        // full, so "1.5abc" fails.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
        auto result = std::from_chars(text.data(), text.data() + text.size(), price);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(price) || price < 0) return std::nullopt;
    const double perMillion = price * tokensPerMillion;
    // A finite price can still overflow once it is multiplied by a million, for example a value
    // near the largest double.
    if (!std::isfinite(perMillion)) return std::nullopt;
    return perMillion;
}

const boost::json::value* member(const boost::json::object* object, std::string_view key) {
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->value();
}

// Reads an integer from an int64, a uint64 within range, or a whole double. The 9.2e18 bound lies
// below INT64_MAX, so the cast of an accepted double cannot overflow; 1.5 and 1e19 give nothing.
std::optional<std::int64_t> integralNumber(const boost::json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) {
        if (value->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value->get_uint64());
    }
    if (value->is_double()) {
        const double d = value->get_double();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// All or nothing: one non-string element makes the whole list absent.
std::optional<std::vector<std::string>> stringList(const boost::json::value* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& element : value->get_array()) {
        if (!element.is_string()) return std::nullopt;
        result.emplace_back(element.get_string());
    }
    return result;
}

// Returns null for a missing or non-object value, and member passes that null through, so nested
// lookups need no separate checks.
const boost::json::object* objectValue(const boost::json::value* value) {
    return value && value->is_object() ? &value->get_object() : nullptr;
}

// Only an element without a string id is dropped. Every other field is optional, and a malformed
// one becomes absent.
std::optional<UpstreamModel> recordFromElement(const boost::json::object& element) {
    const auto* id = member(&element, "id");
    if (!id || !id->is_string()) return std::nullopt;

    std::optional<std::string> name;
    if (const auto* value = member(&element, "name"); value && value->is_string()) name = std::string(value->get_string());

    const auto* pricing = objectValue(member(&element, "pricing"));
    const auto* architecture = objectValue(member(&element, "architecture"));
    const auto* topProvider = objectValue(member(&element, "top_provider"));

    const auto prompt = parsePrice(member(pricing, "prompt"));
    const auto cacheRead = parsePrice(member(pricing, "input_cache_read"));
    // The uncached input price is the prompt price, but only when the listing also reports a
    // cache-read price.
    const auto cacheMiss = cacheRead ? prompt : std::nullopt;

    std::set<std::string> parameters;
    if (auto list = stringList(member(&element, "supported_parameters"))) parameters.insert(list->begin(), list->end());

    // Lab and catalogue date never come from a listing and stay empty.
    return UpstreamModel(std::string(id->get_string()), integralNumber(member(&element, "context_length")), prompt,
                         parsePrice(member(pricing, "completion")), cacheRead, cacheMiss,
                         parsePrice(member(pricing, "input_cache_write")), std::move(parameters), std::move(name),
                         std::nullopt, std::nullopt, stringList(member(architecture, "input_modalities")),
                         stringList(member(architecture, "output_modalities")),
                         integralNumber(member(topProvider, "max_completion_tokens")));
}

std::vector<std::string> idsOf(const std::vector<UpstreamModel>& models) {
    std::vector<std::string> ids;
    ids.reserve(models.size());
    for (const auto& model : models) ids.push_back(model.id);
    return ids;
}

// Empty when the provider has no fallback list.
std::vector<std::string> fallbackIDs(UpstreamProvider provider) {
    std::vector<std::string> ids;
    if (auto list = provider.fallbackModelIDs())
        for (auto id : *list) ids.emplace_back(id);
    return ids;
}

// Both the provider check and a present fallback list are needed.
bool hasFallback(UpstreamProvider provider) { return provider.isMiniMax() && provider.fallbackModelIDs().has_value(); }

void storeCatalogue(const std::vector<UpstreamModel>& models, UpstreamProvider provider, const std::string& endpoint) {
    // Best effort: a catalogue that cannot be written never fails a listing.
    try {
        // The provider's raw value and the normalized endpoint form the file key, so a later load
        // must pass the same pair to find it.
        ModelCatalogStore::save(models, provider.rawValue(), endpoint, dates::now());
    } catch (const std::exception&) {
    }
}

}  // namespace

// runtime_error receives text before it is moved into text_, because the base class is initialized
// first.
Error::Error(Kind kind, int statusCode, std::string description, std::string text)
    : std::runtime_error(text), kind_(kind), statusCode_(statusCode), description_(std::move(description)),
      text_(std::move(text)) {}

Error Error::httpError(int statusCode) {
    return Error(Kind::httpError, statusCode, {}, "httpError(statusCode: " + std::to_string(statusCode) + ")");
}

Error Error::networkError(std::string description) {
    std::string text = "networkError(" + description + ")";
    return Error(Kind::networkError, 0, std::move(description), std::move(text));
}

Error Error::invalidJSON() { return Error(Kind::invalidJSON, 0, {}, "invalidJSON"); }

std::string normalizeDiscoveryBaseURL(std::string_view baseURL) {
    std::string text(baseURL);
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text::hasSuffix(text, "/models")) text.resize(text.size() - 7);
    return text;
}

// Only 404, 405, 410 and 501 fall back, and only for providers with a fallback list; other
// statuses fail with httpError.
bool shouldUseFallbackModels(UpstreamProvider provider, int statusCode) {
    if (!hasFallback(provider)) return false;
    return statusCode == 404 || statusCode == 405 || statusCode == 410 || statusCode == 501;
}

// A non-object document, a missing data array or a non-object element throws invalidJSON. Elements
// without a string id are skipped silently.
std::vector<UpstreamModel> parseModelMetadata(std::string_view body) {
    const boost::json::value document = json::parse(body);
    if (!document.is_object()) throw Error::invalidJSON();
    const auto* data = json::arrayMember(document.get_object(), "data");
    if (!data) throw Error::invalidJSON();
    std::vector<UpstreamModel> models;
    for (const auto& element : *data) {
        if (!element.is_object()) throw Error::invalidJSON();
        if (auto record = recordFromElement(element.get_object())) models.push_back(std::move(*record));
    }
    // The stable sort keeps listing order among equal ids, and duplicates are not removed.
    std::stable_sort(models.begin(), models.end(),
                     [](const UpstreamModel& a, const UpstreamModel& b) { return a.id < b.id; });
    return models;
}

// Every exception, including a JSON parse error, becomes invalidJSON here.
std::vector<std::string> parseModelIDs(std::string_view body) {
    try {
        return idsOf(parseModelMetadata(body));
    } catch (const std::exception&) {
        throw Error::invalidJSON();
    }
}

Listing fetchListing(UpstreamProvider provider, std::string_view baseURL, const std::optional<std::string>& apiKey,
                     const Options& options) {
    const std::string endpoint = normalizeDiscoveryBaseURL(baseURL);
    // The normalized base is both the prefix of the request URL and the catalogue key.
    const std::string url = endpoint + "/models";
    auto parsed = boost::urls::parse_uri(url);
    // An unparseable URL, or one without a host, is reported as invalidJSON rather than
    // networkError.
    if (!parsed || !parsed->has_authority()) throw Error::invalidJSON();

    http::GetRequest request;
    request.url = url;
    // Redirects are not followed, so a 3xx answer reaches the status check and fails as httpError.
    request.followRedirects = false;
    request.idleTimeout = options.idleTimeout;
    request.maxBodyBytes = options.maxBodyBytes;
    // The same refusal as the upstream client: a key with control characters never reaches a header.
    std::optional<std::string> authorization;
    try {
        authorization = UpstreamClient::authorizationHeaderValue(apiKey);
    } catch (const UpstreamClient::UpstreamError& error) {
        // A refused key surfaces as networkError carrying the client's message.
        throw Error::networkError(error.what());
    }
    if (authorization) request.headers.emplace_back("Authorization", std::move(*authorization));
    // Attribution headers are added after Authorization, and what apply adds depends on the url.
    OpenRouterAppAttribution::apply(url, request.headers);

    http::GetResponse response;
    try {
        response = http::get(request);
    } catch (const http::TransportError& error) {
        throw Error::networkError(error.what());
    }

    const int status = static_cast<int>(response.statusCode);
    if (status != 200) {
        // A fallback answer stores no catalogue.
        if (shouldUseFallbackModels(provider, status)) return {fallbackIDs(provider), Fallback{status, false}};
        throw Error::httpError(status);
    }

    // The body is normalized as a 200 response first; a different status from the normalizer fails
    // as httpError.
    auto repaired = AnthropicTranslator::normalizeOpenAICompatibleResponse(200, response.body, provider);
    if (repaired.statusCode != 200) throw Error::httpError(repaired.statusCode);

    std::vector<UpstreamModel> models;
    // A json::ParseError for a body that is not JSON is not caught here and propagates to the
    // caller.
    try {
        models = parseModelMetadata(repaired.data);
    } catch (const Error& error) {
        // Well-formed JSON of the wrong shape falls back for providers with a list; for other
        // providers the error is rethrown.
        if (error.kind() == Error::Kind::invalidJSON && hasFallback(provider))
            return {fallbackIDs(provider), Fallback{200, true}};
        throw;
    }

    // Non-chat ids are removed before saving, so the catalogue holds exactly the returned listing.
    std::erase_if(models, [&](const UpstreamModel& model) { return !provider.supportsChatModel(model.id); });
    // Saving happens only for a parsed listing and cannot fail the call.
    storeCatalogue(models, provider, endpoint);
    return {idsOf(models), std::nullopt};
}

std::vector<std::string> fetchModels(UpstreamProvider provider, std::string_view baseURL,
                                     const std::optional<std::string>& apiKey) {
    return fetchListing(provider, baseURL, apiKey).ids;
}

std::vector<std::string> fetchModels(std::string_view baseURL, const std::optional<std::string>& apiKey) {
    // The overload without a provider treats the base as an openAI provider.
    return fetchModels(UpstreamProvider::openAI, baseURL, apiKey);
}

// Example: ["a", "a:exacto", "b"] gives ["a:exacto", "b:exacto"]. Every output id carries the
// suffix, including ids that had none.
std::vector<std::string> filterExacto(const std::vector<std::string>& ids) {
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        std::string variant = UpstreamModel::idOnly(id).exactoVariantID();
        if (seen.insert(variant).second) result.push_back(std::move(variant));
    }
    return result;
}

// The cost is linear in ids, with one verified.contains lookup for each id.
std::vector<std::string> filterVerified(const std::vector<std::string>& ids, const VerifiedModels& verified) {
    std::vector<std::string> result;
    for (const auto& id : ids)
        if (verified.contains(id)) result.push_back(id);
    return result;
}

}  // namespace corvane::ModelDiscovery
