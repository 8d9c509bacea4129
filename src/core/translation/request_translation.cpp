/*
 * Turns an Anthropic Messages request object into a chat-completions request payload.
 * requestToOpenAI copies the model and sampling members and folds the system prompt into a leading
 * system message. It then sends each message through convertMessage, which splits content blocks
 * into text, images, tool calls and tool results and emits zero or more chat messages in the order
 * chat completions requires. Tools, the tool choice and the structured-output format are converted
 * next, and the provider-specific parameter passes run last on the finished payload. The two
 * Google signature counters are passed by reference through every message conversion and end up in
 * the returned result.
 */
#include "core/translation/request_translation.hpp"

#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/translation/google_thought_signature_store.hpp"
#include "core/translation/translation_values.hpp"
#include "core/upstream/provider_parameter_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::AnthropicTranslator {

namespace {

// Counted in code points, not bytes, by sanitizedResponseFormatName.
constexpr std::size_t maxResponseFormatNameLength = 64;

std::string_view stdView(const boost::json::string& s) { return std::string_view(s.data(), s.size()); }

std::string blockType(const boost::json::object& block) {
    const auto* type = stringMember(block, "type");
    return type ? std::string(stdView(*type)) : std::string();
}

// Serializes a tool_use input as the arguments string. A missing input or a scalar such as 5 or
// "x" becomes "{}", and so does any write that throws, so the arguments are always the text of an
// object or an array.
std::string compactArguments(const boost::json::value* input) {
    if (!input || !(input->is_object() || input->is_array())) return "{}";
    try {
        return json::write(*input);
    } catch (const std::exception&) {
        return "{}";
    }
}

// Acts only for the google provider. A signature stored earlier under this tool call id is
// attached and counted; failing that, Gemini 3 models get the fixed bypass signature and the
// fallback flag is raised, and other Google models get none.
void injectSignatureIfGoogle(boost::json::object& toolCall, const std::string& id, const TranslationContext& context,
                             int& injectedGoogleSignatures, bool& usedGoogleBypassFallback) {
    if (context.upstreamProvider != UpstreamProvider::google) return;
    if (context.googleThoughtSignatureStore) {
        if (const auto signature = context.googleThoughtSignatureStore->lookup(id)) {
            injectGoogleThoughtSignature(toolCall, *signature);
            ++injectedGoogleSignatures;
            return;
        }
    }
    if (context.isGoogleGemini3()) {
        injectGoogleThoughtSignature(toolCall, googleBypassThoughtSignature);
        usedGoogleBypassFallback = true;
    }
}

// An absent id gets a fresh one, and that same id is used for the signature lookup, so the call
// and its signature stay matched.
boost::json::object toolCallFromBlock(const boost::json::object& block, const TranslationContext& context,
                                      int& injectedGoogleSignatures, bool& usedGoogleBypassFallback) {
    const auto* idMember = stringMember(block, "id");
    const std::string id = idMember ? std::string(stdView(*idMember)) : freshToolCallID();
    const auto* name = stringMember(block, "name");

    boost::json::object function;
    function["name"] = name ? *name : boost::json::string();
    function["arguments"] = compactArguments(member(block, "input"));

    boost::json::object toolCall;
    toolCall["id"] = id;
    toolCall["type"] = "function";
    toolCall["function"] = std::move(function);
    injectSignatureIfGoogle(toolCall, id, context, injectedGoogleSignatures, usedGoogleBypassFallback);
    return toolCall;
}

bool isMediaTypeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// "type/subtype" and nothing else, so that the data URL built from it stays one URL.
bool isMediaType(std::string_view text) {
    // A second slash is not a media type character and fails the loop below, so there must be
    // exactly one slash with text on both sides: "image/png" passes, while "image/", "/png" and
    // "a/b/c" do not, nor does anything containing ';' or ','.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != slash && !isMediaTypeCharacter(text[i])) return false;
    }
    return true;
}

// An "image_url" content part, or nothing when the image's source is not well formed.
std::optional<boost::json::object> imagePart(const boost::json::object& block) {
    const auto* source = objectMember(block, "source");
    const auto* sourceType = source ? stringMember(*source, "type") : nullptr;
    if (!sourceType) return std::nullopt;
    std::string url;
    if (*sourceType == "base64") {
        const auto* mediaType = stringMember(*source, "media_type");
        const auto* data = stringMember(*source, "data");
        if (!mediaType || !data || data->empty() || !isMediaType(stdView(*mediaType))) return std::nullopt;
        // 13 is the length of "data:" plus ";base64,".
        url.reserve(mediaType->size() + data->size() + 13);
        url += "data:";
        url += stdView(*mediaType);
        url += ";base64,";
        url += stdView(*data);
    } else if (*sourceType == "url") {
        const auto* link = stringMember(*source, "url");
        if (!link || link->empty()) return std::nullopt;
        // A url source is passed on as given, only checked for being non-empty.
        url = stdView(*link);
    } else {
        return std::nullopt;
    }
    return boost::json::object{{"type", "image_url"}, {"image_url", boost::json::object{{"url", std::move(url)}}}};
}

// The tool's text goes into the tool message; its images into `images`, since tool
// messages carry text only.
boost::json::object toolMessageFromBlock(const boost::json::object& block, boost::json::array& images) {
    // The id is read from tool_use_id, then from tool_call_id; with neither, the message gets an
    // empty id.
    const boost::json::string* id = stringMember(block, "tool_use_id");
    if (!id) id = stringMember(block, "tool_call_id");

    // Built in place: a std::string would be copied once more into the message.
    boost::json::string content;
    if (const auto* text = stringMember(block, "content")) {
        content = *text;
    } else if (const auto* parts = objectArrayMember(block, "content")) {
        bool first = true;
        // Image parts go to `images`; text parts are joined with "\n", and parts without text add
        // nothing, so ["a", image, "b"] gives content "a\nb" and one image.
        for (const auto& element : *parts) {
            const auto& part = element.get_object();
            if (blockType(part) == "image") {
                if (auto image = imagePart(part)) images.push_back(std::move(*image));
            }
            const auto* partText = stringMember(part, "text");
            if (!partText) continue;
            if (!first) content.push_back('\n');
            content.append(stdView(*partText));
            first = false;
        }
    }

    boost::json::object message;
    message["role"] = "tool";
    message["tool_call_id"] = id ? *id : boost::json::string();
    message["content"] = std::move(content);
    return message;
}

// Text and image parts in block order; images sit between the text parts given by their position.
boost::json::array contentParts(const std::vector<std::string>& textParts,
                                std::vector<std::pair<std::size_t, boost::json::object>>& images) {
    boost::json::array parts;
    parts.reserve(textParts.size() + images.size());
    auto image = images.begin();
    // Runs one step past the last text part so that images placed after all the text are still
    // emitted. Images must come sorted by position, as convertMessage records them; one whose
    // position is lower than an earlier one would never be reached. Example: texts ["a","b"] with
    // images at 0 and 2 give image, "a", "b", image. Empty text parts are left out, but the images
    // around them keep their place.
    for (std::size_t i = 0; i <= textParts.size(); ++i) {
        for (; image != images.end() && image->first == i; ++image) parts.push_back(std::move(image->second));
        if (i < textParts.size() && !textParts[i].empty())
            parts.push_back(boost::json::object{{"type", "text"}, {"text", textParts[i]}});
    }
    return parts;
}

// The client's choice among the tools; "auto" when it names none or none that is well formed.
boost::json::value convertToolChoice(const boost::json::value* toolChoice) {
    // A missing or non-object choice, an unknown type, and "tool" without a non-empty name all
    // give "auto"; "any" maps to "required".
    const auto* choice = toolChoice ? toolChoice->if_object() : nullptr;
    const auto* type = choice ? stringMember(*choice, "type") : nullptr;
    if (!type) return "auto";
    if (*type == "any") return "required";
    if (*type == "none") return "none";
    if (*type == "tool") {
        const auto* name = stringMember(*choice, "name");
        if (!name || name->empty()) return "auto";
        return boost::json::object{{"type", "function"}, {"function", boost::json::object{{"name", *name}}}};
    }
    return "auto";
}

}  // namespace

namespace {

// Built straight into the message's string: a std::string would be copied once more.
boost::json::string joinedText(const std::vector<std::string>& parts) {
    // Parts are joined with "\n" only when at least one of them starts with "<thinking>";
    // otherwise they run together. So ["a","b"] gives "ab", and ["<thinking>t</thinking>","a"]
    // gives "<thinking>t</thinking>\na". The reserve counts one separator per part, which is
    // enough in either case.
    bool hasThinking = false;
    std::size_t total = 0;
    for (const auto& part : parts) {
        hasThinking = hasThinking || part.rfind("<thinking>", 0) == 0;
        total += part.size() + 1;
    }
    boost::json::string joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && hasThinking) joined.push_back('\n');
        joined.append(parts[i]);
    }
    return joined;
}

}  // namespace

std::string joinedConversationText(const std::vector<std::string>& parts) { return std::string(joinedText(parts)); }

boost::json::array convertMessage(const boost::json::object& message, const TranslationContext& context,
                                  int& injectedGoogleSignatures, bool& usedGoogleBypassFallback) {
    // An empty object still becomes a user message with empty content; a missing role below also
    // defaults to "user".
    if (message.empty()) return boost::json::array{boost::json::object{{"role", "user"}, {"content", ""}}};

    const auto* roleMember = stringMember(message, "role");
    const boost::json::string role = roleMember ? *roleMember : boost::json::string("user");

    // String content passes through as one message, with the role as given.
    if (const auto* text = stringMember(message, "content"))
        return boost::json::array{boost::json::object{{"role", role}, {"content", *text}}};

    const auto* blocks = objectArrayMember(message, "content");
    // Content that is neither a string nor an array of objects gives a message with empty content.
    if (!blocks) return boost::json::array{boost::json::object{{"role", role}, {"content", ""}}};

    std::vector<std::string> textParts;
    // Each image records how many text parts came before it, so contentParts can put it back
    // between the same texts. Positions never decrease, since textParts only grows.
    std::vector<std::pair<std::size_t, boost::json::object>> images;  // position among the text parts
    boost::json::array toolCalls;
    boost::json::array toolMessages;
    boost::json::array toolImages;
    for (const auto& element : *blocks) {
        const auto& block = element.get_object();
        const std::string type = blockType(block);
        if (type == "text") {
            if (const auto* text = stringMember(block, "text")) textParts.emplace_back(stdView(*text));
        } else if (type == "thinking") {
            const boost::json::string* thought = stringMember(block, "thinking");
            if (!thought) thought = stringMember(block, "text");
            // A thinking block is read from "thinking", then from "text", and kept as text wrapped
            // in <thinking> tags; empty thoughts are dropped. The tags also make joinedText
            // separate the parts with newlines.
            if (thought && !thought->empty()) textParts.push_back("<thinking>" + std::string(stdView(*thought)) + "</thinking>");
        } else if (type == "tool_use") {
            toolCalls.push_back(toolCallFromBlock(block, context, injectedGoogleSignatures, usedGoogleBypassFallback));
        } else if (type == "tool_result") {
            toolMessages.push_back(toolMessageFromBlock(block, toolImages));
        } else if (type == "image") {
            if (auto image = imagePart(block)) images.emplace_back(textParts.size(), std::move(*image));
        }
        // Documents and unknown blocks have no chat-completions form.
    }

    boost::json::array result;
    // At most two messages join the tool messages: the assistant or role message, and the user
    // message holding the tool images.
    result.reserve(toolMessages.size() + 2);
    if (role == "assistant") {
        // Assistant turns carry no images in chat completions.
        boost::json::object assistant{{"role", "assistant"}};
        // With no text, the assistant message has no content member at all; with neither text nor
        // tool calls, it carries only its role.
        if (!textParts.empty()) assistant["content"] = joinedText(textParts);
        if (!toolCalls.empty()) assistant["tool_calls"] = std::move(toolCalls);
        result.push_back(std::move(assistant));
    }
    // Tool messages must directly follow the assistant message that called them.
    for (auto& toolMessage : toolMessages) result.push_back(std::move(toolMessage));
    // Images from tool results follow the tool messages as a user message of their own.
    if (!toolImages.empty()) result.push_back(boost::json::object{{"role", "user"}, {"content", std::move(toolImages)}});
    // For other roles, images force the list form built by contentParts; otherwise the texts are
    // joined into one string. A message with neither text nor images adds nothing, so a user turn
    // made only of tool results becomes tool messages alone.
    if (role != "assistant") {
        if (!images.empty()) {
            result.push_back(boost::json::object{{"role", role}, {"content", contentParts(textParts, images)}});
        } else if (!textParts.empty()) {
            boost::json::object message;
            message["role"] = role;
            message["content"] = joinedText(textParts);  // moved in, where a list would copy it
            result.push_back(std::move(message));
        }
    }
    return result;
}

boost::json::object convertToolToOpenAI(const boost::json::object& tool, const TranslationContext& context) {
    const auto* schemaMember = member(tool, "input_schema");
    // A tool without input_schema gets an empty object schema. The Google sanitizing, when the
    // context asks for it, works on this copy.
    boost::json::value schema = schemaMember ? *schemaMember : boost::json::value(boost::json::object());
    if (shouldSanitizeGoogleSchema(context)) schema = sanitizeGoogleSchema(schema);

    const auto* name = stringMember(tool, "name");
    const auto* description = stringMember(tool, "description");
    boost::json::object function;
    // A missing name or description becomes an empty string rather than being left out.
    function["name"] = name ? *name : boost::json::string();
    function["description"] = description ? *description : boost::json::string();
    function["parameters"] = std::move(schema);
    return boost::json::object{{"type", "function"}, {"function", std::move(function)}};
}

std::string sanitizedResponseFormatName(std::string_view name) {
    std::string result;
    std::size_t characters = 0;
    bool firstIsLetterOrUnderscore = false;
    // Each UTF-8 code point is kept as is when it is a Unicode letter or number, '_' or '-', and
    // otherwise replaced by one '_'. Ill-formed bytes give a negative c and are replaced too, so
    // `characters` equals the number of code points in result.
    for (std::int32_t i = 0, length = static_cast<std::int32_t>(name.size()); i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(name.data(), i, length, c);
        const bool isLetter = c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
        const bool isNumber = c >= 0 && (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
        // Everything but letters, numbers and "-" maps to "_".
        if (characters == 0) firstIsLetterOrUnderscore = isLetter || !(isNumber || c == '-');
        if (isLetter || isNumber || c == '_' || c == '-') {
            result.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            result += '_';
        }
        ++characters;
    }
    // A name that is empty or starts with a number or '-' gets a leading '_': "3 items" becomes
    // "_3_items", and "" becomes "_".
    if (characters == 0 || !firstIsLetterOrUnderscore) {
        result.insert(result.begin(), '_');
        ++characters;
    }
    if (characters > maxResponseFormatNameLength) {
        // Cut after 64 code points.
        std::int32_t offset = 0;
        const std::int32_t length = static_cast<std::int32_t>(result.size());
        // U8_FWD_1 steps over whole code points, so the cut never splits a multi-byte character.
        for (std::size_t n = 0; n < maxResponseFormatNameLength && offset < length; ++n) U8_FWD_1(result.data(), offset, length);
        result.resize(static_cast<std::size_t>(offset));
    }
    return result;
}

std::optional<boost::json::object> convertOutputConfigToOpenAIResponseFormat(const boost::json::value* outputConfig) {
    const auto* config = outputConfig ? outputConfig->if_object() : nullptr;
    const auto* format = config ? objectMember(*config, "format") : nullptr;
    const auto* typeMember = format ? stringMember(*format, "type") : nullptr;
    if (!typeMember) return std::nullopt;
    // The type is matched case-insensitively; types other than json_object and json_schema give no
    // response format.
    const std::string type = text::lowercasedAscii(stdView(*typeMember));

    if (type == "json_object") return boost::json::object{{"type", "json_object"}};
    if (type != "json_schema") return std::nullopt;

    const auto* schema = member(*format, "schema");
    // json_schema needs a schema member, of any JSON type.
    if (!schema) return std::nullopt;
    // The name comes from the format's name, then from the schema's title when the schema is an
    // object, and otherwise is "corvane_output". Whichever is chosen is sanitized below.
    std::string name = "corvane_output";
    if (const auto* formatName = stringMember(*format, "name")) {
        name = stdView(*formatName);
    } else if (const auto* schemaObject = schema->if_object()) {
        if (const auto* title = stringMember(*schemaObject, "title")) name = stdView(*title);
    }
    const auto* strictMember = member(*format, "strict");
    // strict is true unless the format gives a boolean.
    const bool strict = strictMember && strictMember->is_bool() ? strictMember->get_bool() : true;

    boost::json::object jsonSchema;
    jsonSchema["name"] = sanitizedResponseFormatName(name);
    jsonSchema["strict"] = strict;
    jsonSchema["schema"] = *schema;
    return boost::json::object{{"type", "json_schema"}, {"json_schema", std::move(jsonSchema)}};
}

RequestTranslationResult requestToOpenAI(const boost::json::object& request, const TranslationContext& context) {
    RequestTranslationResult result;
    auto& payload = result.payload;

    if (const auto* model = stringMember(request, "model")) payload["model"] = *model;
    // A resolved upstream model, when set, replaces the client's model.
    if (!context.resolvedUpstreamModel.empty()) payload["model"] = context.resolvedUpstreamModel;

    boost::json::array messages;
    // A string system prompt is kept even when empty. Block system prompts keep only text blocks,
    // joined with "\n", and add no message when nothing is left.
    if (const auto* system = stringMember(request, "system")) {
        messages.push_back(boost::json::object{{"role", "system"}, {"content", *system}});
    } else if (const auto* blocks = objectArrayMember(request, "system")) {
        std::string joined;
        bool first = true;
        for (const auto& element : *blocks) {
            const auto& block = element.get_object();
            const auto* text = stringMember(block, "text");
            if (blockType(block) != "text" || !text) continue;
            if (!first) joined += '\n';
            joined += stdView(*text);
            first = false;
        }
        if (!joined.empty()) messages.push_back(boost::json::object{{"role", "system"}, {"content", std::move(joined)}});
    }

    if (const auto* list = objectArrayMember(request, "messages")) {
        messages.reserve(messages.size() + list->size());
        for (const auto& element : *list) {
            auto converted = convertMessage(element.get_object(), context, result.injectedGoogleSignatures,
                                            result.usedGoogleBypassFallback);
            // convertMessage may return zero or several messages per input message; they are
            // appended flat, in order.
            for (auto& message : converted) messages.push_back(std::move(message));
        }
    }
    // The merge copies the whole list; it only changes one with a system message past the first place.
    const bool laterSystemMessage = std::any_of(messages.begin() + (messages.empty() ? 0 : 1), messages.end(), [](const auto& m) {
        const auto* role = stringMember(m.get_object(), "role");
        return role && *role == "system";
    });
    if (laterSystemMessage) payload["messages"] = leadingSystemMessages(messages);
    else payload["messages"] = std::move(messages);

    // These three are copied unchanged, whatever their JSON type; stop_sequences is copied only
    // when it is a string array, and stream only when it is a boolean.
    for (const char* key : {"max_tokens", "temperature", "top_p"})
        if (const auto* value = member(request, key)) payload[key] = *value;
    if (const auto* stop = stringArrayMember(request, "stop_sequences")) payload["stop"] = *stop;
    if (const auto* stream = member(request, "stream"); stream && stream->is_bool()) payload["stream"] = *stream;

    if (const auto* tools = objectArrayMember(request, "tools")) {
        boost::json::array converted;
        converted.reserve(tools->size());
        for (const auto& tool : *tools) converted.push_back(convertToolToOpenAI(tool.get_object(), context));
        // An empty list would make strict servers refuse the tool choice.
        if (!converted.empty()) {
            payload["tools"] = std::move(converted);
            // tool_choice is sent only alongside a non-empty tools list, so a client's choice
            // without tools is dropped.
            payload["tool_choice"] = convertToolChoice(member(request, "tool_choice"));
        }
    }

    if (auto format = convertOutputConfigToOpenAIResponseFormat(member(request, "output_config")))
        payload["response_format"] = std::move(*format);

    // These provider passes run after every member above is set, so they act on the whole payload,
    // including response_format and tool_choice.
    stripUnsupportedParameters(payload, context.upstreamProvider);
    applyParameterRewrites(payload, context.upstreamProvider);
    clampTemperature(payload, context.upstreamProvider);
    return result;
}

boost::json::object requestToOpenAI(const boost::json::object& request) {
    return requestToOpenAI(request, TranslationContext{UpstreamProvider::openAI, "", nullptr}).payload;
}

}  // namespace corvane::AnthropicTranslator
