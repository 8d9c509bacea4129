#include "core/format/parse_cache.hpp"

#include "core/format/json.hpp"

namespace corvane {
namespace {

// Only text whose first byte after JSON white space is "{" can be an object; anything else
// ("[DONE]", a comment) is known not to be one without parsing it.
bool mayBeObject(std::string_view text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{';
    }
    return false;
}

std::optional<boost::json::object> parseObject(std::string_view text) {
    if (!mayBeObject(text)) return std::nullopt;
    return json::tryParseObject(text);
}

}  // namespace

boost::json::object* ObjectParseCache::mutableObject(std::string_view text) {
    if (!filled_ || text != text_) {
        text_.assign(text);
        object_ = parseObject(text_);
        filled_ = true;
    }
    return object_ ? &*object_ : nullptr;
}

const boost::json::object* ObjectParseCache::object(std::string_view text) { return mutableObject(text); }

void ObjectParseCache::standFor(std::string_view text) {
    text_.assign(text);
    filled_ = true;
}

const boost::json::object* parsedObject(std::string_view text, ObjectParseCache* cache,
                                        std::optional<boost::json::object>& own) {
    if (cache) return cache->object(text);
    own = parseObject(text);
    return own ? &*own : nullptr;
}

}  // namespace corvane
