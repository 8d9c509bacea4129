#include "core/format/json.hpp"

#include "core/format/utf8.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::json {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

class Writer {
public:
    Writer(const WriteOptions& options, std::string& out) : options_(options), out_(out) {}

    void value(const boost::json::value& v, std::size_t depth) {
        switch (v.kind()) {
        case boost::json::kind::null: out_ += "null"; break;
        case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: integer(v.get_int64()); break;
        case boost::json::kind::uint64: integer(v.get_uint64()); break;
        case boost::json::kind::double_: number(v.get_double()); break;
        case boost::json::kind::string: string(v.get_string()); break;
        case boost::json::kind::array: array(v.get_array(), depth); break;
        case boost::json::kind::object: object(v.get_object(), depth); break;
        }
    }

private:
    template <typename Integer>
    void integer(Integer n) {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
        out_.append(buffer, result.ptr);
    }

    void number(double d) {
        if (!std::isfinite(d)) throw WriteError("JSON cannot represent NaN or infinity.");
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
        const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
        out_ += text;
        // Shortest form drops ".0" from whole values; some formats want it back.
        if (!options_.integralDoublesWithoutFraction && text.find_first_of(".e") == std::string_view::npos)
            out_ += ".0";
    }

    void string(std::string_view s) {
        out_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            // Copy runs of plain ASCII in one go; only the rest needs a look.
            std::size_t plain = i;
            while (plain < s.size()) {
                const unsigned char p = static_cast<unsigned char>(s[plain]);
                if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' || p == '/') break;
                ++plain;
            }
            if (plain > i) {
                out_.append(s.data() + i, plain - i);
                i = plain;
                if (i == s.size()) break;
            }
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                std::size_t invalidRun = 1;
                const std::size_t n = utf8::sequenceLength(s, i, &invalidRun);
                if (n == 0) {
                    // Text from outside may carry broken bytes; the output must stay valid UTF-8.
                    out_ += replacementCharacter;
                    i += invalidRun;
                } else {
                    out_.append(s.data() + i, n);
                    i += n;
                }
                continue;
            }
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '/': out_ += options_.escapeSlashes ? "\\/" : "/"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 0xF];
                } else {
                    out_ += static_cast<char>(c);
                }
            }
            ++i;
        }
        out_ += '"';
    }

    void newline(std::size_t depth) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    void array(const boost::json::array& a, std::size_t depth) {
        if (a.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : a) {
            if (!first) out_ += ',';
            first = false;
            if (options_.pretty) newline(depth + 1);
            value(element, depth + 1);
        }
        if (options_.pretty) newline(depth);
        out_ += ']';
    }

    void object(const boost::json::object& o, std::size_t depth) {
        if (o.empty()) {
            out_ += "{}";
            return;
        }
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o.size());
        for (const auto& member : o) members.push_back(&member);
        if (options_.sortedKeys) {
            // std::string_view compares as unsigned bytes, which is the order we promise.
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
        }
        out_ += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) out_ += ',';
            first = false;
            if (options_.pretty) newline(depth + 1);
            string(member->key());
            out_ += options_.pretty ? " : " : ":";
            value(member->value(), depth + 1);
        }
        if (options_.pretty) newline(depth);
        out_ += '}';
    }

    const WriteOptions& options_;
    std::string& out_;
};

}  // namespace

std::string write(const boost::json::value& value, const WriteOptions& options) {
    std::string out;
    Writer(options, out).value(value, 0);
    return out;
}

namespace {

// Builds the document like Boost's own parser, except for doubles: Boost 1.81 reads some
// 17-digit numbers one unit off, so each double is read again from its text with from_chars,
// which rounds correctly. Numbers beyond the double range are refused.
struct DocumentBuilder {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value_stack stack;
    std::string numberText;  // earlier parts of a number split across input buffers

    using Error = boost::json::error_code;
    using View = boost::json::string_view;

    bool on_document_begin(Error&) { return true; }
    bool on_document_end(Error&) { return true; }
    bool on_object_begin(Error&) { return true; }
    bool on_object_end(std::size_t n, Error&) { return stack.push_object(n), true; }
    bool on_array_begin(Error&) { return true; }
    bool on_array_end(std::size_t n, Error&) { return stack.push_array(n), true; }
    bool on_key_part(View s, std::size_t, Error&) { return stack.push_chars(s), true; }
    bool on_key(View s, std::size_t, Error&) { return stack.push_key(s), true; }
    bool on_string_part(View s, std::size_t, Error&) { return stack.push_chars(s), true; }
    bool on_string(View s, std::size_t, Error&) { return stack.push_string(s), true; }
    bool on_number_part(View s, Error&) { return numberText.append(s.data(), s.size()), true; }
    bool on_int64(std::int64_t i, View, Error&) { return numberText.clear(), stack.push_int64(i), true; }
    bool on_uint64(std::uint64_t u, View, Error&) { return numberText.clear(), stack.push_uint64(u), true; }
    bool on_double(double approximate, View s, Error& ec) {
        numberText.append(s.data(), s.size());
        double exact = 0;
        const auto result = std::from_chars(numberText.data(), numberText.data() + numberText.size(), exact);
        numberText.clear();
        if (result.ec == std::errc::result_out_of_range) {
            // Too small rounds to zero as Boost did; too large has no value at all.
            if (!std::isfinite(approximate)) {
                ec = boost::json::error::exponent_overflow;
                return false;
            }
            exact = approximate;
        } else if (result.ec != std::errc()) {
            exact = approximate;
        }
        if (!std::isfinite(exact)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, Error&) { return stack.push_bool(b), true; }
    bool on_null(Error&) { return stack.push_null(), true; }
    bool on_comment_part(View, Error&) { return true; }
    bool on_comment(View, Error&) { return true; }
};

}  // namespace

boost::json::value parse(std::string_view text, std::size_t maxDepth) {
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    // The parser keeps its own stack, so depth is bounded by max_depth and not by ours.
    boost::json::basic_parser<DocumentBuilder> parser(options, boost::json::storage_ptr());
    parser.handler().stack.reset(boost::json::storage_ptr());
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (!ec && !parser.done()) ec = boost::json::error::incomplete;
    if (ec) {
        if (ec == boost::json::error::too_deep) throw ParseError("The JSON text is nested too deeply.");
        if (ec == boost::json::error::exponent_overflow) throw ParseError("The JSON text holds a number too large to represent.");
        throw ParseError("The JSON text is not valid: " + ec.message() + ".");
    }
    return parser.handler().stack.release();
}

std::optional<boost::json::value> tryParse(std::string_view text, std::size_t maxDepth) {
    try {
        return parse(text, maxDepth);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

std::optional<boost::json::object> tryParseObject(std::string_view text, std::size_t maxDepth) {
    auto parsed = tryParse(text, maxDepth);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(parsed->get_object());
}

namespace {

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    return object.if_contains(boost::json::string_view(key.data(), key.size()));
}

}  // namespace

std::optional<std::string> stringMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::int64_t> intMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v->get_uint64());
    }
    if (v->is_double()) {
        // A whole number written as 3.0 still counts, as long as it fits exactly.
        const double d = v->get_double();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> numberMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
    return std::nullopt;
}

std::optional<bool> boolMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

const boost::json::object* objectMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v ? v->if_object() : nullptr;
}

const boost::json::array* arrayMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v ? v->if_array() : nullptr;
}

}  // namespace corvane::json
