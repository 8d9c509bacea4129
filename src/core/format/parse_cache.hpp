#pragma once
// The parse of one text, kept while equal text is asked for again. The readers of one stream
// line (completion, usage, cost, receipts, error classification, repairs) each cut the payload
// out of the line their own way; when the payloads agree, as they do for a well-formed line,
// the line is parsed once.
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class ObjectParseCache {
public:
    // The text as a JSON object, or null when it is not one.
    const boost::json::object* object(std::string_view text);
    // The same for a step that changes the object; it then calls standFor() with the text it
    // wrote for it, or forget() when it wrote none.
    boost::json::object* mutableObject(std::string_view text);
    // The (changed) object is what `text` reads as.
    void standFor(std::string_view text);
    void forget() { filled_ = false; }

private:
    std::string text_;
    std::optional<boost::json::object> object_;
    bool filled_ = false;
};

// The text as an object through the cache when there is one, else parsed into `own`.
const boost::json::object* parsedObject(std::string_view text, ObjectParseCache* cache,
                                        std::optional<boost::json::object>& own);

}  // namespace corvane
