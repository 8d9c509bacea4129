/*
 * Collects receipts for nested advisor and worker calls from answer objects, whether they come as
 * a buffered body or as event-stream chunks. Assistant tool calls whose function name maps to a
 * role are kept as id to role, and tool messages are kept as id to result object. The two are
 * paired only when receipts are read, so either can arrive first. Streamed deltas are assembled
 * per choice index and replayed as whole messages when they end. Typed output items carrying their
 * own status become receipts directly, and a paired call and result with the same id replaces
 * them. nestedBreakdownOfReceipts sums receipts per role and reports a total as null as soon as
 * one receipt lacks it.
 */
#include "core/tutor/tutor_response_accounting.hpp"

#include "core/format/json.hpp"
#include "core/format/parse_cache.hpp"
#include "core/format/text.hpp"
#include "core/records/request_record.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

namespace {

constexpr std::string_view advisorRole = "advisor";
constexpr std::string_view workerRole = "worker";

// A null or non-array value gives false, and an empty array gives true, so callers can loop and
// call get_object on every element without further checks.
bool isArrayOfObjects(const boost::json::value* value) {
    if (!value || !value->is_array()) return false;
    return std::all_of(value->get_array().begin(), value->get_array().end(),
                       [](const boost::json::value& element) { return element.is_object(); });
}

// Only a JSON string counts; a number or boolean under the key gives nothing.
std::optional<std::string> textMember(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// A missing "index" becomes 0, so deltas or calls without an index all merge into slot 0.
std::int64_t indexMember(const boost::json::object& object) { return json::intMember(object, "index").value_or(0); }

// The result object of a tool message's content: an object, text holding one, or text parts holding one.
std::optional<boost::json::object> resultObject(const boost::json::value* content) {
    if (!content) return std::nullopt;
    if (content->is_object()) return content->get_object();
    std::string textContent;
    if (content->is_string()) {
        textContent = content->get_string();
    } else if (isArrayOfObjects(content)) {
        for (const auto& part : content->get_array()) {
            const auto& object = part.get_object();
            const auto* type = object.if_contains("type");
            if (!type || !type->is_string() || type->get_string() != "text") continue;
            if (auto partText = textMember(object, "text")) textContent += *partText;
        }
    } else {
        return std::nullopt;
    }
    // Text that does not parse into a JSON object gives nothing, and that tool message is dropped.
    return json::tryParseObject(textContent);
}

// A count the provider reported: a non-negative whole number that is not a boolean.
std::optional<std::int64_t> tokenCount(const boost::json::object& usage, std::string_view primary,
                                       std::string_view secondary) {
    const auto* value = usage.if_contains(primary);
    // The secondary key is read only when the primary is absent, not when it is invalid:
    // {"prompt_tokens": -1, "input_tokens": 5} gives nothing.
    if (!value) value = usage.if_contains(secondary);
    if (!value) return std::nullopt;
    if (value->is_int64()) {
        if (value->get_int64() < 0) return std::nullopt;
        return value->get_int64();
    }
    // A uint64 above the int64 maximum is refused rather than wrapped.
    if (value->is_uint64()) {
        if (value->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value->get_uint64());
    }
    if (value->is_double()) {
        const double number = value->get_double();
        // A double counts only when it is a finite, non-negative whole number: 12.0 gives 12 and
        // 12.5 gives nothing. The 9.2e18 bound keeps the cast below the int64 maximum.
        if (!std::isfinite(number) || number < 0 || std::trunc(number) != number || number >= 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    // JSON booleans, strings and nulls end here, which is how a boolean is refused.
    return std::nullopt;
}

// The status is "ok" only when the word is "ok" or "completed", the role's output text ("advice"
// for the advisor, "outcome" for any other role) is present and non-empty, and there is no "error"
// member. For example, a worker result {"status":"completed","outcome":""} becomes "unproven". The
// words "error" and "failed" give "error".
TutorServerToolReceipt receipt(const std::string& id, const std::string& role, const boost::json::object& result) {
    TutorServerToolReceipt built;
    built.callID = id;
    built.role = role;
    const std::string statusWord = textMember(result, "status").value_or("");
    const bool success = statusWord == "ok" || statusWord == "completed";
    const auto output = textMember(result, role == advisorRole ? "advice" : "outcome");
    if (success && output && !output->empty() && !result.contains("error")) {
        built.status = "ok";
    } else if (statusWord == "error" || statusWord == "failed") {
        built.status = "error";
    } else {
        built.status = "unproven";
    }
    // A blank model name is treated as not reported.
    if (auto model = textMember(result, "model"); model && !text::isBlank(*model)) built.returnedModel = model;
    if (const auto* usageValue = result.if_contains("usage"); usageValue && usageValue->is_object()) {
        const auto& usage = usageValue->get_object();
        built.promptTokens = tokenCount(usage, "prompt_tokens", "input_tokens");
        built.completionTokens = tokenCount(usage, "completion_tokens", "output_tokens");
        // Cost accepts any JSON number that is finite and non-negative, which is looser than the
        // whole-number rule applied to token counts.
        if (const auto* cost = usage.if_contains("cost"); cost && cost->is_number()) {
            const double value = cost->to_number<double>();
            if (std::isfinite(value) && value >= 0) built.providerReportedCostUSD = value;
        }
    }
    return built;
}

// On overflow the sum sticks at the int64 maximum instead of wrapping; the counts added here are
// never negative.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t addend) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(total, addend, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace

// For each suffix, three forms match with exact case: "openrouter:advisor", "openrouter_advisor",
// and "openrouter_advisor__" followed by digits. For example, "openrouter_subagent__2" gives
// "worker", while "openrouter_subagent__" and "openrouter_subagent__2a" give nothing.
std::optional<std::string> TutorResponseAccounting::role(std::string_view toolName) {
    constexpr std::pair<std::string_view, std::string_view> suffixes[] = {{"advisor", advisorRole},
                                                                          {"subagent", workerRole}};
    for (const auto& [suffix, roleName] : suffixes) {
        if (toolName == std::string("openrouter:").append(suffix)) return std::string(roleName);
        const std::string underscored = std::string("openrouter_").append(suffix);
        if (toolName == underscored) return std::string(roleName);
        const std::string numbered = underscored + "__";
        // The strict size check requires at least one digit after the double underscore.
        if (toolName.size() > numbered.size() && toolName.substr(0, numbered.size()) == numbered) {
            const auto digits = toolName.substr(numbered.size());
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::string(roleName);
        }
    }
    return std::nullopt;
}

void TutorResponseAccounting::observeBody(std::string_view body) {
    if (auto object = json::tryParseObject(body)) observe(*object);
}

void TutorResponseAccounting::observeStreamingLine(std::string_view line, ObjectParseCache* cache) {
    constexpr std::string_view prefix = "data:";
    // The prefix must be exactly "data:" at the start of the line, so event, id and comment lines
    // are skipped.
    if (line.substr(0, prefix.size()) != prefix) return;
    auto payload = line.substr(prefix.size());
    while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
    while (!payload.empty() && (payload.back() == ' ' || payload.back() == '\t')) payload.remove_suffix(1);
    // `own` is declared here, before the call, so an object parsed into it stays alive while
    // observe reads it.
    std::optional<boost::json::object> own;
    if (const auto* object = parsedObject(payload, cache, own)) observe(*object);
}

// Messages are looked for at the top level, in each choice's message and messages, and in
// non-empty deltas. After that the whole answer is searched for typed items.
void TutorResponseAccounting::observe(const boost::json::object& answer) {
    if (const auto* messages = answer.if_contains("messages"); isArrayOfObjects(messages)) {
        for (const auto& message : messages->get_array()) observeMessage(message.get_object());
    }
    if (const auto* choices = answer.if_contains("choices"); isArrayOfObjects(choices)) {
        for (const auto& choiceValue : choices->get_array()) {
            const auto& choice = choiceValue.get_object();
            if (const auto* message = choice.if_contains("message"); message && message->is_object())
                observeMessage(message->get_object());
            if (const auto* messages = choice.if_contains("messages"); isArrayOfObjects(messages)) {
                for (const auto& message : messages->get_array()) observeMessage(message.get_object());
            }
            // An empty delta is skipped so that a keep-alive chunk does not open a pending
            // "assistant" message for its choice.
            if (const auto* delta = choice.if_contains("delta");
                delta && delta->is_object() && !delta->get_object().empty())
                observeDelta(delta->get_object(), indexMember(choice));
        }
    }
    // A missing role is an empty optional, which compares unequal to both strings.
    if (auto ownRole = textMember(answer, "role"); ownRole == "assistant" || ownRole == "tool") observeMessage(answer);
    observeTyped(answer);
}

// A later call or result with the same id replaces the earlier one. An assistant call whose name
// is not one of ours is never recorded, so its result never yields a receipt.
void TutorResponseAccounting::observeMessage(const boost::json::object& message) {
    const auto messageRole = textMember(message, "role");
    if (messageRole == "assistant") {
        const auto* toolCalls = message.if_contains("tool_calls");
        if (!isArrayOfObjects(toolCalls)) return;
        for (const auto& callValue : toolCalls->get_array()) {
            const auto& call = callValue.get_object();
            auto id = textMember(call, "id");
            const auto* function = call.if_contains("function");
            if (!id || !function || !function->is_object()) continue;
            auto name = textMember(function->get_object(), "name");
            if (!name) continue;
            if (auto callRole = role(*name)) calls_[*id] = *callRole;
        }
    } else if (messageRole == "tool") {
        auto toolCallID = textMember(message, "tool_call_id");
        if (!toolCallID) return;
        if (auto result = resultObject(message.if_contains("content"))) results_[*toolCallID] = std::move(*result);
    }
}

// A pending message is flushed before this delta applies if the delta names a different role or a
// different tool call id. For example, assistant chunks on choice 0 followed by a delta with role
// "tool" flush the assistant message, and a new tool message begins.
void TutorResponseAccounting::observeDelta(const boost::json::object& delta, std::int64_t choiceIndex) {
    const auto deltaRole = textMember(delta, "role");
    const auto deltaToolCallID = textMember(delta, "tool_call_id");
    if (auto pending = streamed_.find(choiceIndex); pending != streamed_.end()) {
        const auto& message = pending->second;
        const bool roleChanges = deltaRole && *deltaRole != message.role;
        // The message is split only when both ids are known; a delta or pending message without an
        // id never causes a flush.
        const bool toolCallChanges = deltaToolCallID && message.toolCallID && *message.toolCallID != *deltaToolCallID;
        if (roleChanges || toolCallChanges) flush(choiceIndex);
    }
    auto [entry, inserted] = streamed_.try_emplace(choiceIndex);
    auto& message = entry->second;
    // Only a newly opened message takes its role, and a delta without a role defaults to
    // "assistant".
    if (inserted) message.role = deltaRole.value_or("assistant");
    if (deltaToolCallID) message.toolCallID = deltaToolCallID;
    // Content is gathered only for tool messages. String chunks are appended, so "{\"status\""
    // followed by ":\"ok\"}" joins into one parsable object, while a non-string chunk replaces
    // what was gathered.
    if (message.role == "tool") {
        if (const auto* content = delta.if_contains("content")) {
            if (content->is_string()) {
                std::string joined = message.content && message.content->is_string()
                                         ? std::string(message.content->get_string())
                                         : std::string();
                joined.append(content->get_string());
                message.content = boost::json::value(joined);
            } else {
                message.content = *content;
            }
        }
    }
    if (const auto* toolCalls = delta.if_contains("tool_calls"); isArrayOfObjects(toolCalls)) {
        for (const auto& callValue : toolCalls->get_array()) {
            const auto& call = callValue.get_object();
            // Calls are slotted by their own index. Name fragments are concatenated across deltas,
            // and a later id replaces an earlier one.
            auto& partial = message.calls[indexMember(call)];
            if (auto id = textMember(call, "id")) partial.id = std::move(id);
            if (const auto* function = call.if_contains("function"); function && function->is_object()) {
                if (auto name = textMember(function->get_object(), "name")) partial.name += *name;
            }
        }
    }
}

void TutorResponseAccounting::flush(std::int64_t choiceIndex) {
    auto pending = streamed_.find(choiceIndex);
    if (pending == streamed_.end()) return;
    // The pending entry is moved out and erased first, so the choice index is free when the next
    // delta for it arrives.
    StreamedMessage message = std::move(pending->second);
    streamed_.erase(pending);

    // The rebuilt message has the buffered shape and goes through observeMessage, so streamed and
    // buffered answers pair the same way. Calls appear in ascending index order because they are
    // kept in a map.
    boost::json::object assembled;
    assembled["role"] = message.role;
    if (message.toolCallID) assembled["tool_call_id"] = *message.toolCallID;
    if (message.content) assembled["content"] = *message.content;
    if (!message.calls.empty()) {
        boost::json::array toolCalls;
        for (const auto& [index, partial] : message.calls) {
            boost::json::object call;
            if (partial.id) call["id"] = *partial.id;
            call["function"] = boost::json::object{{"name", partial.name}};
            toolCalls.push_back(std::move(call));
        }
        assembled["tool_calls"] = std::move(toolCalls);
    }
    observeMessage(assembled);
}

void TutorResponseAccounting::observeTyped(const boost::json::value& value) {
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array) observeTyped(element);
        return;
    }
    const auto* object = value.if_object();
    if (!object) return;

    const auto type = textMember(*object, "type");
    if (type == "openrouter:advisor" || type == "openrouter:subagent") {
        std::optional<std::string> id;
        // When the "call_id" key is present, "id" is never consulted, even if call_id is not a
        // string; in that case the item is skipped.
        if (object->contains("call_id")) id = textMember(*object, "call_id");
        else id = textMember(*object, "id");
        const std::string status = textMember(*object, "status").value_or("");
        // Only terminal statuses are accepted, so an in-progress item is ignored and a later
        // completed item with the same id fills in.
        if (id && (status == "completed" || status == "ok" || status == "error" || status == "failed")) {
            const std::string typedRole(type == "openrouter:advisor" ? advisorRole : workerRole);
            typed_[*id] = receipt(*id, typedRole, *object);
        }
    }
    // The search descends only through these keys and through "content" arrays; other members are
    // not searched.
    for (std::string_view key : {"output", "item", "message", "messages", "choices", "delta"}) {
        if (const auto* nested = object->if_contains(key)) observeTyped(*nested);
    }
    if (const auto* content = object->if_contains("content"); content && content->is_array()) observeTyped(*content);
}

std::vector<TutorServerToolReceipt> TutorResponseAccounting::receipts() const {
    // The work runs on a copy so that pending stream messages can be flushed while this object
    // stays unchanged. A stream cut off mid-message still counts what arrived.
    TutorResponseAccounting copy = *this;
    while (!copy.streamed_.empty()) copy.flush(copy.streamed_.begin()->first);
    // A call without a matching result gives no receipt, and a paired call replaces any typed
    // receipt with the same id.
    for (const auto& [id, callRole] : copy.calls_) {
        if (auto result = copy.results_.find(id); result != copy.results_.end())
            copy.typed_[id] = receipt(id, callRole, result->second);
    }
    std::vector<std::pair<std::string, TutorServerToolReceipt>> ordered;
    ordered.reserve(copy.typed_.size());
    // Keys are normalised to NFC before sorting. Ids that normalise to the same text are both
    // kept, and the stable sort leaves them in map order.
    for (auto& [id, built] : copy.typed_) ordered.emplace_back(text::nfc(id), std::move(built));
    // UTF-8 byte order is code-point order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<TutorServerToolReceipt> result;
    result.reserve(ordered.size());
    for (auto& entry : ordered) result.push_back(std::move(entry.second));
    return result;
}

std::vector<TutorServerToolReceipt> TutorResponseAccounting::receiptsFrom(std::string_view body) {
    TutorResponseAccounting accounting;
    accounting.observeBody(body);
    return accounting.receipts();
}

// Receipts are concatenated in record order, and that order decides the order of the roles in the
// summary.
boost::json::object TutorResponseAccounting::nestedBreakdown(const std::vector<RequestRecord>& records) {
    std::vector<TutorServerToolReceipt> gathered;
    for (const auto& record : records) {
        if (record.serverToolCalls)
            gathered.insert(gathered.end(), record.serverToolCalls->begin(), record.serverToolCalls->end());
    }
    return nestedBreakdownOfReceipts(gathered);
}

boost::json::object TutorResponseAccounting::nestedBreakdownOfReceipts(
    const std::vector<TutorServerToolReceipt>& receipts) {
    // `roles` records first-seen order while `byRole` groups pointers into `receipts`. The
    // pointers stay valid because the vector is not modified during the call.
    std::vector<std::string> roles;
    std::map<std::string, std::vector<const TutorServerToolReceipt*>> byRole;
    for (const auto& entry : receipts) {
        auto& group = byRole[entry.role];
        if (group.empty()) roles.push_back(entry.role);
        group.push_back(&entry);
    }

    boost::json::object summary;
    for (const auto& roleName : roles) {
        const auto& group = byRole[roleName];
        std::int64_t successful = 0, failed = 0, unproven = 0, promptSum = 0, completionSum = 0;
        double cost = 0;
        bool allModels = true, allUsage = true, allCosts = true;
        boost::json::object models;
        for (const auto* entry : group) {
            // A status other than these three counts only toward "calls".
            if (entry->status == "ok") ++successful;
            else if (entry->status == "error") ++failed;
            else if (entry->status == "unproven") ++unproven;
            if (entry->returnedModel) {
                auto& count = models[*entry->returnedModel];
                // operator[] creates a null value, so the first time a model is seen its count is
                // set to 1.
                count = count.is_int64() ? count.get_int64() + 1 : 1;
            } else {
                allModels = false;
            }
            // Tokens are summed only when both counts are present. One receipt missing either
            // count makes both totals for its role null; for example, three calls with one missing
            // completion tokens give a null prompt_tokens.
            if (entry->promptTokens && entry->completionTokens) {
                promptSum = saturatingAdd(promptSum, *entry->promptTokens);
                completionSum = saturatingAdd(completionSum, *entry->completionTokens);
            } else {
                allUsage = false;
            }
            // One missing cost nulls the role's cost, and a sum that overflows to infinity is also
            // reported as null.
            if (entry->providerReportedCostUSD) cost += *entry->providerReportedCostUSD;
            else allCosts = false;
        }
        boost::json::object row;
        row["calls"] = static_cast<std::int64_t>(group.size());
        row["successful_calls"] = successful;
        row["failed_calls"] = failed;
        row["unproven_calls"] = unproven;
        row["returned_models"] = std::move(models);
        row["model_identity_available"] = allModels;
        row["per_call_usage_available"] = allUsage;
        row["prompt_tokens"] = allUsage ? boost::json::value(promptSum) : boost::json::value(nullptr);
        row["completion_tokens"] = allUsage ? boost::json::value(completionSum) : boost::json::value(nullptr);
        row["provider_reported_usd"] =
            allCosts && std::isfinite(cost) ? boost::json::value(cost) : boost::json::value(nullptr);
        // The provenance label follows token availability only; cost and model availability do not
        // affect it.
        row["accounting_provenance"] =
            allUsage ? "provider_reported_nested_results" : "unavailable_in_provider_results";
        summary[roleName] = std::move(row);
    }
    return summary;
}

}  // namespace corvane
