/*
 * Repairs outgoing request bodies for a provider. Chat-completions bodies can have members the
 * provider rejects erased, members renamed from its rewrite table, and temperature clamped to its
 * range. For OpenAI reasoning models, max_tokens is turned into max_completion_tokens before the
 * table runs. Anthropic passthrough bodies use a separate parameter list. The strict chat endpoint
 * is the Cerebras provider, or any base URL whose host equals Cerebras's default host; there, all
 * system messages are gathered into one leading message, and the body is only rewritten when that
 * changes something.
 */
#include "core/upstream/provider_parameter_rules.hpp"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

#include "core/format/body_document.hpp"
#include "core/format/json.hpp"
#include "core/format/last_result.hpp"
#include "core/format/text.hpp"

namespace corvane::AnthropicTranslator {
namespace {

constexpr std::array<std::string_view, 4> maxCompletionTokensModelPrefixes = {"gpt-5", "o1", "o3", "o4"};

// Only the last non-empty slash-separated segment is matched, after lower-casing, and by prefix.
// So "openai/GPT-5-mini" gives "gpt-5-mini" and matches "gpt-5", a trailing slash as in "x/o3/"
// still yields "o3", and "gpt-4o" matches nothing.
bool requiresMaxCompletionTokens(std::string_view modelID) {
    std::string lowered = text::lowercasedAscii(modelID);
    std::string_view last = lowered;
    std::string_view rest = lowered;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) last = piece;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::any_of(maxCompletionTokensModelPrefixes.begin(), maxCompletionTokensModelPrefixes.end(),
                       [&](std::string_view prefix) { return text::hasPrefix(last, prefix); });
}

// When both members exist, max_completion_tokens keeps its own value and max_tokens is simply
// dropped.
void applyOpenAIModelParameterRewrites(boost::json::object& body, UpstreamProvider provider) {
    if (provider != UpstreamProvider::openAI) return;
    const auto* model = body.if_contains("model");
    if (!model || !model->is_string() || !requiresMaxCompletionTokens(model->get_string())) return;
    if (!body.contains("max_completion_tokens")) {
        if (const auto* maxTokens = body.if_contains("max_tokens")) {
            // The value is copied before inserting because inserting into the object may
            // reallocate and leave maxTokens dangling.
            boost::json::value copy = *maxTokens;
            body["max_completion_tokens"] = std::move(copy);
        }
    }
    body.erase("max_tokens");
}

// Only numeric temperatures are clamped; strings, null and other kinds are left as they are. An
// integer comes back as a double: with range [0, 1], 2 becomes 1.0 and 0 becomes 0.0.
void clampTemperatureInto(boost::json::object& body, const TemperatureRange& range) {
    auto* temperature = body.if_contains("temperature");
    if (!temperature) return;
    double value;
    if (temperature->is_double()) value = temperature->get_double();
    else if (temperature->is_int64()) value = static_cast<double>(temperature->get_int64());
    else if (temperature->is_uint64()) value = static_cast<double>(temperature->get_uint64());
    else return;
    *temperature = std::min(range.upperBound, std::max(range.lowerBound, value));
}

bool isSystemMessage(const boost::json::value& message) {
    const auto* object = message.if_object();
    if (!object) return false;
    const auto* role = object->if_contains("role");
    return role && role->is_string() && role->get_string() == "system";
}

bool isArrayOfObjects(const boost::json::value& value) {
    const auto* array = value.if_array();
    return array && std::all_of(array->begin(), array->end(), [](const auto& e) { return e.is_object(); });
}

// Yields nothing for an unparseable URL, one without an authority, or an empty host.
std::optional<std::string> lowercasedHost(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    std::string host = parsed->host();
    if (host.empty()) return std::nullopt;
    return text::lowercasedAscii(host);
}

bool usesStrictChatEndpoint(UpstreamProvider provider, std::string_view baseURL) {
    if (provider == UpstreamProvider::cerebras) return true;
    thread_local LastResult<bool> last;
    return last.get(baseURL, [&] {
        auto host = lowercasedHost(baseURL);
        // Computed once per process; if the default URL yields no host, no base URL ever matches.
        static const std::optional<std::string> cerebrasHost =
            lowercasedHost(UpstreamProvider(UpstreamProvider::cerebras).defaultAPIBaseURL());
        return host && cerebrasHost && *host == *cerebrasHost;
    });
}

}  // namespace

// The Moonshot "kimi-k3" case runs before the provider's general list, and only an exact,
// case-sensitive model name triggers it.
void stripUnsupportedParameters(boost::json::object& body, UpstreamProvider provider) {
    if (provider == UpstreamProvider::moonshot) {
        const auto* model = body.if_contains("model");
        if (model && model->is_string() && model->get_string() == "kimi-k3") body.erase("thinking");
    }
    for (std::string_view name : provider.unsupportedOpenAIParameters()) body.erase(name);
}

// The OpenAI rewrite runs first, so a table entry renaming max_tokens never sees it for those
// models. A rewrite overwrites any existing member under the target name.
void applyParameterRewrites(boost::json::object& body, UpstreamProvider provider) {
    applyOpenAIModelParameterRewrites(body, provider);
    for (const ParameterRewrite& rewrite : provider.parameterRewrites()) {
        auto found = body.find(rewrite.from);
        if (found == body.end()) continue;
        // The value is moved out before erase because erasing invalidates the iterator.
        boost::json::value moved = std::move(found->value());
        body.erase(found);
        body[rewrite.to] = std::move(moved);
    }
}

void clampTemperature(boost::json::object& body, UpstreamProvider provider) {
    if (auto range = provider.temperatureRange()) clampTemperatureInto(body, *range);
}

void sanitizeAnthropicPassthroughRequest(boost::json::object& body, UpstreamProvider provider) {
    for (std::string_view name : provider.unsupportedAnthropicParameters()) body.erase(name);
    // clampTemperature does nothing when the provider has no temperature range.
    if (provider.isMiniMax()) clampTemperature(body, provider);
}

// Returns the input untouched when there is nothing to merge, when any system message lacks
// content, or when content is neither a string nor an array of objects. The merged message keeps
// the other members of the first system message, and non-system messages keep their order.
// Example: [system "A", user, system "B"] becomes [system "A\n\nB", user].
boost::json::array leadingSystemMessages(const boost::json::array& messages) {
    std::vector<std::size_t> systemPositions;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        if (isSystemMessage(messages[index])) systemPositions.push_back(index);
    }
    if (systemPositions.empty()) return messages;
    if (systemPositions.size() == 1 && systemPositions.front() == 0) return messages;

    bool allStrings = true;
    for (std::size_t position : systemPositions) {
        // get_object is safe to call here because isSystemMessage only accepts objects.
        const auto* content = messages[position].get_object().if_contains("content");
        if (!content) return messages;
        if (content->is_string()) continue;
        if (!isArrayOfObjects(*content)) return messages;
        allStrings = false;
    }

    boost::json::object merged = messages[systemPositions.front()].get_object();
    if (allStrings) {
        std::string joined;
        for (std::size_t position : systemPositions) {
            if (position != systemPositions.front()) joined += "\n\n";
            joined += messages[position].get_object().at("content").get_string();
        }
        merged["content"] = joined;
    } else {
        boost::json::array blocks;
        for (std::size_t position : systemPositions) {
            const auto& content = messages[position].get_object().at("content");
            if (content.is_string()) {
                // In mixed content, a string becomes a text block so it can sit beside the array
                // blocks in order.
                blocks.push_back(boost::json::object{{"type", "text"}, {"text", content.get_string()}});
            } else {
                for (const auto& block : content.get_array()) blocks.push_back(block);
            }
        }
        merged["content"] = std::move(blocks);
    }

    boost::json::array result;
    // Holds every non-system message plus the single merged one.
    result.reserve(messages.size() - systemPositions.size() + 1);
    result.push_back(std::move(merged));
    for (const auto& message : messages) {
        if (!isSystemMessage(message)) result.push_back(message);
    }
    return result;
}

std::string normalizeStrictChatRequest(std::string_view body, UpstreamProvider provider, std::string_view baseURL) {
    if (!usesStrictChatEndpoint(provider, baseURL)) return std::string(body);
    BodyDocument document{std::string(body)};
    normalizeStrictChatRequest(document, provider, baseURL);
    return std::move(document).take();
}

void normalizeStrictChatRequest(BodyDocument& document, UpstreamProvider provider, std::string_view baseURL) {
    if (!usesStrictChatEndpoint(provider, baseURL) || !document.isObject()) return;
    const auto* messages = document.viewObject().if_contains("messages");
    if (!messages || !isArrayOfObjects(*messages)) return;

    const auto& list = messages->get_array();
    std::size_t systemCount = 0;
    bool firstIsSystem = !list.empty() && isSystemMessage(list.front());
    for (const auto& message : list) {
        if (isSystemMessage(message)) ++systemCount;
    }
    // These checks mirror leadingSystemMessages' own early returns, so the list is not copied when
    // nothing would change.
    if (systemCount == 0 || (systemCount == 1 && firstIsSystem)) return;

    auto merged = leadingSystemMessages(list);
    document.object()["messages"] = std::move(merged);
    document.rewritten();
}

}  // namespace corvane::AnthropicTranslator
