/*
 * Pulls the id, collection, revision and at members out of one journal line by driving the
 * Boost.JSON push parser with a handler that builds no document. The handler tracks nesting depth
 * and the current top-level key, so only members of the outermost object count. Text is gathered
 * across split parts and stored on the final callback, and integers may arrive through any of the
 * three number callbacks. Any other value clears the field its key names. scanJournalLine feeds
 * the whole line in one call and keeps the facts only when the parser consumed every byte,
 * finished, and saw an object at the top.
 */
#include "harness/core/continuity/journal_scan.hpp"

#include "harness/core/any_json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>

namespace wayloft {
namespace {

using boost::json::string_view;
using boost::system::error_code;

// Every callback returns true, so parsing stops only on the parser's own errors.
class FactsHandler {
public:
    // These limits are the largest size_t, so object, array, key and string sizes are never capped
    // here; only depth is limited, through the parse options.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    JournalLineFacts facts;
    // Set only when an object begins at depth 0; a line that is an array or a scalar leaves it
    // false, and scanJournalLine returns nothing.
    bool topIsObject = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // containerValue runs before depth rises, so an object given as the value of a tracked
    // top-level member clears it: {"id":{}} leaves id empty.
    bool on_object_begin(error_code&) {
        if (depth_ == 0) topIsObject = true;
        containerValue();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        containerValue();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    // A key can arrive in several parts; only keys of the outermost object are gathered.
    bool on_key_part(string_view part, std::size_t, error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        if (depth_ == 1) {
            key_.append(part.data(), part.size());
            // Exact matches only; any other key selects none, so its value changes nothing.
            field_ = key_ == "id" ? Field::id
                     : key_ == "collection" ? Field::collection
                     : key_ == "revision"   ? Field::revision
                     : key_ == "at"         ? Field::at
                                            : Field::none;
            key_.clear();
        }
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) {
        if (wantsText()) text_.append(part.data(), part.size());
        return true;
    }
    // For a text field the gathered parts become the value; a string anywhere else goes to
    // scalarValue, so "revision":"3" clears revision.
    bool on_string(string_view part, std::size_t, error_code&) {
        if (wantsText()) {
            text_.append(part.data(), part.size());
            set(std::move(text_));
            text_.clear();
        } else {
            scalarValue();
        }
        return true;
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t value, string_view, error_code&) { return integer(value); }
    bool on_uint64(std::uint64_t value, string_view, error_code&) {
        // A value above INT64_MAX, such as 18446744073709551615, does not fit and counts as a
        // wrong-typed value.
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) return integer(static_cast<std::int64_t>(value));
        scalarValue();
        return true;
    }
    bool on_double(double value, string_view, error_code&) {
        // A whole double in [-2^63, 2^63) counts as an integer: 5.0 gives 5, while 5.5 or 1e19
        // clear the field. The upper bound is exclusive because 2^63 itself does not fit.
        if (std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
            return integer(static_cast<std::int64_t>(value));
        scalarValue();
        return true;
    }
    bool on_bool(bool, error_code&) {
        scalarValue();
        return true;
    }
    bool on_null(error_code&) {
        scalarValue();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    enum class Field { none, id, collection, revision, at };

    // Revision is left out, so a string revision is treated as a wrong type, not stored.
    bool wantsText() const {
        return depth_ == 1 && (field_ == Field::id || field_ == Field::collection || field_ == Field::at);
    }
    // A later member of the same name replaces an earlier one, as in the document.
    void set(std::string text) {
        switch (field_) {
            case Field::id: facts.id = std::move(text); break;
            case Field::collection: facts.collection = std::move(text); break;
            case Field::at: facts.at = std::move(text); break;
            case Field::revision: facts.revision.reset(); break;
            case Field::none: break;
        }
    }
    // An integer for a text field, such as "id":7, clears that field.
    bool integer(std::int64_t value) {
        if (depth_ == 1 && field_ == Field::revision) facts.revision = value;
        else scalarValue();
        return true;
    }
    // A value of the wrong type clears what an earlier member of that name set.
    void scalarValue() {
        if (depth_ != 1) return;
        switch (field_) {
            case Field::id: facts.id.reset(); break;
            case Field::collection: facts.collection.reset(); break;
            case Field::at: facts.at.reset(); break;
            case Field::revision: facts.revision.reset(); break;
            case Field::none: break;
        }
    }
    void containerValue() { scalarValue(); }

    // Zero outside the line's value and 1 inside the top-level object; deeper values never touch
    // the facts.
    int depth_ = 0;
    Field field_ = Field::none;
    std::string key_;
    std::string text_;
};

}  // namespace

// The depth limit comes from AnyJSON::kMaxDepth, so a line nested too deeply fails here rather
// than parsing. With more set to false the line must be the whole document. Checking used against
// the size rejects trailing text, such as a second object.
std::optional<JournalLineFacts> scanJournalLine(std::string_view line) {
    boost::json::parse_options options;
    options.max_depth = AnyJSON::kMaxDepth;
    boost::json::basic_parser<FactsHandler> parser(options);
    error_code error;
    std::size_t used = parser.write_some(false, line.data(), line.size(), error);
    if (error || used != line.size() || !parser.done() || !parser.handler().topIsObject) return std::nullopt;
    return std::move(parser.handler().facts);
}

}  // namespace wayloft
