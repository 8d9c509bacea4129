#include "core/format/json.hpp"

#include "core/format/utf8.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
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

boost::json::value parse(std::string_view text, std::size_t maxDepth) {
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    boost::system::error_code ec;
    // The parser keeps its own stack, so depth is bounded by max_depth and not by ours.
    boost::json::value result = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec,
                                                   boost::json::storage_ptr(), options);
    if (ec) {
        if (ec == boost::json::error::too_deep) throw ParseError("The JSON text is nested too deeply.");
        throw ParseError("The JSON text is not valid: " + ec.message() + ".");
    }
    return result;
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
