/*
 * Serializes a boost::json::value by a recursive walk: Writer::value dispatches on the kind,
 * containers recurse one depth deeper, and every string and key passes through escape one byte at
 * a time. The options decide indentation, key order and slash escaping. writtenLength repeats
 * string()'s repair and escape steps without building the text, so the two must change together or
 * their counts drift apart.
 */
#include "harness/core/json_writer.hpp"

#include "harness/core/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace wayloft {
namespace {

// How the writer writes one byte of a string: the number of bytes put in `out`.
std::size_t escape(char c, bool escapeSlashes, char (&out)[6]) {
    const auto two = [&](char second) {
        out[0] = '\\';
        out[1] = second;
        return std::size_t{2};
    };
    switch (c) {
        case '"': return two('"');
        case '\\': return two('\\');
        // Without escapeSlashes the slash passes through as a single unchanged byte.
        case '/': return escapeSlashes ? two('/') : (out[0] = '/', std::size_t{1});
        case '\b': return two('b');
        case '\f': return two('f');
        case '\n': return two('n');
        case '\r': return two('r');
        case '\t': return two('t');
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char digits[] = "0123456789abcdef";
                const char unit[6] = {'\\', 'u', '0', '0', digits[(c >> 4) & 0x0F], digits[c & 0x0F]};
                std::copy(std::begin(unit), std::end(unit), out);
                return 6;
            }
            out[0] = c;
            return 1;
    }
}

class Writer {
public:
    // Holds the options by reference, so they must outlive the writer, as they do in writeJSON.
    explicit Writer(const JSONWriteOptions& options) : options_(options) {}

    void value(const boost::json::value& v, int depth) {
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

    // Moves the text out, so it is called once, after the whole value is written.
    std::string take() { return std::move(out_); }

private:
    template <class T>
    void integer(T n) {
        // 24 bytes hold the longest 64-bit value: twenty digits, or nineteen plus a minus sign.
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
        out_.append(buffer, end);
    }

    void number(double d) {
        if (!std::isfinite(d)) throw std::domain_error("JSON cannot hold NaN or infinity");
        // Below 2^53 every integral double is an exact integer; print it as one.
        if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
            // Negative zero casts to the integer 0 and would lose its sign, so the minus is
            // written first: -0.0 prints as -0.
            if (d == 0 && std::signbit(d)) out_ += '-';
            integer(static_cast<long long>(d));
            return;
        }
        // Everything else, e.g. 0.5 or 1e20, gets to_chars' shortest form that reads back as the
        // same double.
        char buffer[32];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
        out_.append(buffer, end);
    }

    void string(std::string_view s) {
        // Escaping then runs over the repaired copy, which `repaired` keeps alive for the loop.
        std::string repaired;
        if (!unicode::isValidUTF8(s)) {
            repaired = unicode::repairedUTF8(s);
            s = repaired;
        }
        out_ += '"';
        char escaped[6];
        for (char c : s) {
            const std::size_t length = escape(c, options_.escapeSlashes, escaped);
            if (length == 1) out_ += escaped[0];
            else out_.append(escaped, length);
        }
        out_ += '"';
    }

    void newline(int depth) {
        if (!options_.pretty) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void array(const boost::json::array& a, int depth) {
        // Empty containers stay on one line as [] or {} even in pretty mode.
        if (a.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : a) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            value(element, depth + 1);
        }
        newline(depth);
        out_ += ']';
    }

    void object(const boost::json::object& o, int depth) {
        if (o.empty()) {
            out_ += "{}";
            return;
        }
        // Sorts pointers to the members rather than copies; without sortedKeys they keep the
        // object's own order.
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o.size());
        for (const auto& member : o) members.push_back(&member);
        if (options_.sortedKeys)
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out_ += '{';
        bool first = true;
        for (const auto* member : members) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            string(member->key());
            out_ += options_.pretty ? " : " : ":";
            value(member->value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    const JSONWriteOptions& options_;
    std::string out_;
};

}  // namespace

std::string writeJSON(const boost::json::value& value, const JSONWriteOptions& options) {
    Writer writer(options);
    writer.value(value, 0);
    return writer.take();
}

// Counts what string() writes between the quotes, e.g. a/b with escapeSlashes gives 4 and a single
// tab gives 2.
std::size_t writtenLength(std::string_view text, const JSONWriteOptions& options) {
    std::string repaired;
    if (!unicode::isValidUTF8(text)) {
        repaired = unicode::repairedUTF8(text);
        text = repaired;
    }
    std::size_t length = 0;
    char escaped[6];
    for (char c : text) length += escape(c, options.escapeSlashes, escaped);
    return length;
}

// iso8601 yields a text value; any other style yields the number from referenceSeconds(date).
boost::json::value encodeDate(Date date, DateStyle style) {
    if (style == DateStyle::iso8601) return boost::json::value(iso8601(date));
    return boost::json::value(referenceSeconds(date));
}

}  // namespace wayloft
