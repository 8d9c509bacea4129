#include "core/format/parse_cache.hpp"

#include "core/format/json.hpp"

namespace corvane {

const boost::json::object* ObjectParseCache::object(std::string_view text) {
    if (!filled_ || text != text_) {
        text_.assign(text);
        object_ = json::tryParseObject(text_);
        filled_ = true;
    }
    return object_ ? &*object_ : nullptr;
}

const boost::json::object* parsedObject(std::string_view text, ObjectParseCache* cache,
                                        std::optional<boost::json::object>& own) {
    if (cache) return cache->object(text);
    own = json::tryParseObject(text);
    return own ? &*own : nullptr;
}

}  // namespace corvane
