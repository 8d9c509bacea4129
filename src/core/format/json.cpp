/*
 * Serializes Boost.JSON values to text and offers exception-free parsing and typed member
 * look-ups. write hands a value to Writer, which sizes the output string from estimate, then walks
 * the value recursively through the raw cursors at_ and end_ and grows the string only when room
 * finds too little space. Strings are copied in bulk, 32 bytes at a time with AVX2 or 8 with word
 * arithmetic, until a byte needs escaping or is non-ASCII. UTF-8 sequences are checked there, and
 * broken bytes are replaced. The member helpers return nothing when a key is missing or holds
 * another type.
 */
#include "core/format/json.hpp"

#include "core/format/utf8.hpp"
#include "core/format/wide_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::json {

namespace {

// Written once in place of each invalid run reported by utf8::sequenceLength.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Output goes through a raw pointer into a string sized ahead of time: appending piece by
// piece through std::string costs a capacity check and a size update per piece, which was
// most of the writer's time on long conversations.
class Writer {
public:
    // When slashes are not escaped, slash_ falls back to the quote, so the slash test in
    // firstSpecial and copyStops just repeats the quote test and needs no branch.
    Writer(const WriteOptions& options, std::string& out)
        : options_(options), out_(out), slash_(options.escapeSlashes ? '/' : '"'), slashPattern_(broadcast(slash_)) {}

    // The final resize trims the unused tail; any regrowth moves the buffer, which is why grow
    // resets both cursors.
    void write(const boost::json::value& v) {
        std::size_t expected = estimate(v, 0);
        expected += expected / 16 + 48;  // room for a few escapes and one vector store before the first regrowth
        out_.resize(expected);
        at_ = out_.data();
        end_ = at_ + out_.size();
        value(v, 0);
        out_.resize(static_cast<std::size_t>(at_ - out_.data()));
    }

private:
    // Multiplying by ones copies a byte into all eight lanes of a word, so broadcast('"') holds a
    // quote in every byte; highBits keeps each lane's top bit.
    static constexpr std::uint64_t ones = 0x0101010101010101ULL;
    static constexpr std::uint64_t highBits = 0x8080808080808080ULL;
    static constexpr std::uint64_t broadcast(char c) { return ones * static_cast<unsigned char>(c); }

    // Rough output size; strings count once, escapes are paid for by regrowth.
    std::size_t estimate(const boost::json::value& v, std::size_t depth) const {
        switch (v.kind()) {
        case boost::json::kind::null:
        case boost::json::kind::bool_: return 5;
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return 20;
        case boost::json::kind::double_: return 24;
        case boost::json::kind::string: return v.get_string().size() + 2;
        case boost::json::kind::array: {
            // In pretty mode each element adds a newline and two spaces per level; e.g. [1,2] at
            // depth 0 estimates 3 + 2 × (20 + 1 + 3) = 51.
            std::size_t total = 2 + (options_.pretty ? 1 + 2 * depth : 0);
            for (const auto& element : v.get_array())
                total += estimate(element, depth + 1) + 1 + (options_.pretty ? 1 + 2 * (depth + 1) : 0);
            return total;
        }
        case boost::json::kind::object: {
            std::size_t total = 2 + (options_.pretty ? 1 + 2 * depth : 0);
            for (const auto& member : v.get_object())
                total += member.key().size() + 4 + estimate(member.value(), depth + 1) +
                         (options_.pretty ? 3 + 2 * (depth + 1) : 0);
            return total;
        }
        }
        return 0;
    }

    void room(std::size_t n) {
        // put writes without checks, so every put must follow a room or reserve that covered it.
        if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    }

    void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
        // At least doubling keeps repeated small requests cheap; the extra 64 bytes add slack
        // beyond this request.
        out_.resize(std::max(out_.size() * 2, used + n + 64));
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    void put(char c) { *at_++ = c; }
    void put(const char* text, std::size_t n) {
        std::memcpy(at_, text, n);
        at_ += n;
    }
    void literal(std::string_view text) {
        room(text.size());
        put(text.data(), text.size());
    }

    void value(const boost::json::value& v, std::size_t depth) {
        switch (v.kind()) {
        case boost::json::kind::null: literal("null"); break;
        case boost::json::kind::bool_: literal(v.get_bool() ? "true" : "false"); break;
        case boost::json::kind::int64: integer(v.get_int64()); break;
        case boost::json::kind::uint64: integer(v.get_uint64()); break;
        case boost::json::kind::double_: number(v.get_double()); break;
        case boost::json::kind::string: string(v.get_string()); break;
        case boost::json::kind::array: array(v.get_array(), depth); break;
        case boost::json::kind::object: object(v.get_object(), depth); break;
        }
    }

    template <typename Integer>
    void integer(Integer n) {
        room(24);
        // 24 bytes hold any 64-bit integer with its sign, so to_chars cannot run out of space.
        at_ = std::to_chars(at_, end_, n).ptr;
    }

    void number(double d) {
        // NaN and infinity raise WriteError, because JSON text has no form for them.
        if (!std::isfinite(d)) throw WriteError("JSON cannot represent NaN or infinity.");
        room(32);
        char* const start = at_;
        at_ = std::to_chars(at_, end_, d).ptr;
        // Shortest form drops ".0" from whole values; some formats want it back.
        if (!options_.integralDoublesWithoutFraction &&
            std::string_view(start, static_cast<std::size_t>(at_ - start)).find_first_of(".e") == std::string_view::npos)
            put(".0", 2);
    }

    // Index of the first byte in `word` that cannot be copied as it is, or 8 when all can:
    // control characters, '"', '\\', '/' when escaped, and every non-ASCII byte. A borrow
    // can only mark bytes above a true match, so the lowest mark is always exact.
    std::size_t firstSpecial(std::uint64_t word) const {
        // zeroBytes marks each zero byte. The subtraction term marks bytes below 0x20, word &
        // highBits marks bytes of 0x80 and above, and each XOR turns bytes equal to the quote, the
        // backslash or slash_ into zero bytes. On a little-endian load, countr_zero of the marks
        // divided by 8 is the index of the first such byte.
        const auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v & highBits; };
        const std::uint64_t marks = ((word - broadcast(0x20)) & ~word & highBits) | (word & highBits) |
                                    zeroBytes(word ^ broadcast('"')) | zeroBytes(word ^ broadcast('\\')) |
                                    zeroBytes(word ^ slashPattern_);
        return marks ? static_cast<std::size_t>(std::countr_zero(marks)) / 8 : 8;
    }

    bool special(unsigned char c) const {
        // The byte-at-a-time form of firstSpecial, used for the tail shorter than a word and on
        // hosts without the word loop.
        return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (c == '/' && options_.escapeSlashes);
    }

    // The escaped form of every ASCII character that needs one, padded to a word so it
    // can be stored in one go; `length` is how much of it counts.
    struct Escape {
        char text[8];
        std::uint8_t length;
    };
    static constexpr std::array<Escape, 128> asciiEscapes = [] {
        std::array<Escape, 128> table{};
        constexpr char hex[] = "0123456789abcdef";
        for (unsigned c = 0; c < 128; ++c) {
            auto& e = table[c];
            e.text[0] = '\\';
            const char letter = c == '"' ? '"' : c == '\\' ? '\\' : c == '/' ? '/' : c == '\n' ? 'n' : c == '\r' ? 'r'
                              : c == '\t' ? 't' : c == '\b' ? 'b' : c == '\f' ? 'f' : 0;
            if (letter) {
                e.text[1] = letter;
                e.length = 2;
            } else if (c < 0x20) {
                const char rest[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                for (int k = 0; k < 5; ++k) e.text[1 + k] = rest[k];
                e.length = 6;
            } else {
                e.text[0] = static_cast<char>(c);
                e.length = 1;
            }
        }
        return table;
    }();

    void string(std::string_view s) {
#if defined(__x86_64__)
        // wideString is compiled for AVX2 on its own and never inlined, so AVX2 instructions run
        // only after wide::available confirms the host has them.
        if (wide::available) return wideString(s);
#endif
        stringWith<false>(s);
    }

#if defined(__x86_64__)
    [[gnu::target("avx2"), gnu::noinline]] void wideString(std::string_view s) { stringWith<true>(s); }
#endif

    template <bool Wide>
    [[gnu::always_inline]] void stringWith(std::string_view s) {
        const char* const data = s.data();
        const std::size_t size = s.size();
        // A local cursor: stores through char* would otherwise force at_ back to memory each time.
        char* out;
        const auto reserve = [&](std::size_t n) {
            if (static_cast<std::size_t>(end_ - out) < n) {
                at_ = out;
                grow(n);
                out = at_;
            }
        };
        out = at_;
        // Covers the opening quote before the loop reserves for the rest of the string.
        reserve(size + 10);
        *out++ = '"';
        std::size_t i = 0;
        for (;;) {
            // Room for the rest unescaped plus one vector: plain bytes are stored a vector or a
            // word at a time before we know where the run ends, and an escape (at most 6 bytes)
            // always replaces at least one byte of the rest.
            reserve(size - i + 32);
#if defined(__x86_64__)
            // copyStops stores all 32 bytes at out and returns one bit per byte that needs
            // attention; the lowest set bit tells how many were truly plain, and the bytes stored
            // past it are overwritten next.
            if constexpr (Wide) {
                while (i + 32 <= size) {
                    if (const std::uint32_t stops = wide::copyStops(data + i, out, slash_)) {
                        out += std::countr_zero(stops);
                        i += std::countr_zero(stops);
                        goto escape;
                    }
                    out += 32;
                    i += 32;
                }
            }
#endif
            if constexpr (std::endian::native == std::endian::little) {
                while (i + 8 <= size) {
                    std::uint64_t word;
                    std::memcpy(&word, data + i, 8);
                    // The whole word is stored first, and out moves only past the plain bytes, so
                    // the stored remainder gets overwritten by the escape and what follows.
                    std::memcpy(out, &word, 8);
                    const std::size_t stop = firstSpecial(word);
                    out += stop;
                    i += stop;
                    if (stop < 8) goto escape;
                }
            }
            while (i < size && !special(static_cast<unsigned char>(data[i]))) *out++ = data[i++];
            if (i == size) break;
        escape:
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c >= 0x80) {
                std::size_t invalidRun = 1;
                // sequenceLength gives the length of a valid sequence at i, or 0 with invalidRun
                // set to how many bytes one replacement character stands for.
                const std::size_t n = utf8::sequenceLength(s, i, &invalidRun);
                if (n == 0) {
                    // Text from outside may carry broken bytes; the output must stay valid UTF-8.
                    std::memcpy(out, replacementCharacter.data(), replacementCharacter.size());
                    out += replacementCharacter.size();
                    i += invalidRun;
                } else {
                    for (std::size_t k = 0; k < n; ++k) *out++ = data[i++];
                }
                // Back to the top of the loop, which reserves again for what is left.
                continue;
            }
            const Escape& e = asciiEscapes[c];
            // All 8 padded bytes are copied but out moves only by the entry's length: 2 for a
            // newline, 6 for other controls. The reserve of size - i + 32 holds the overshoot.
            std::memcpy(out, e.text, 8);
            out += e.length;
            ++i;
        }
        *out++ = '"';
        at_ = out;
    }

    void newline(std::size_t depth) {
        room(1 + depth * 2);
        put('\n');
        // Two spaces per level; room above already counted them along with the newline.
        std::memset(at_, ' ', depth * 2);
        at_ += depth * 2;
    }

    void array(const boost::json::array& a, std::size_t depth) {
        // Empty containers are written as [] or {} even in pretty mode, with no newline inside.
        if (a.empty()) {
            literal("[]");
            return;
        }
        room(1);
        put('[');
        bool first = true;
        for (const auto& element : a) {
            if (!first) literal(",");
            first = false;
            if (options_.pretty) newline(depth + 1);
            value(element, depth + 1);
        }
        if (options_.pretty) newline(depth);
        literal("]");
    }

    void member(const boost::json::key_value_pair& m, bool first, std::size_t depth) {
        if (!first) literal(",");
        if (options_.pretty) newline(depth + 1);
        string(m.key());
        literal(options_.pretty ? " : " : ":");
        value(m.value(), depth + 1);
    }

    void object(const boost::json::object& o, std::size_t depth) {
        if (o.empty()) {
            literal("{}");
            return;
        }
        literal("{");
        // Sorts pointers only, so the object itself keeps its order and a later unsorted write
        // still sees it.
        if (options_.sortedKeys) {
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(o.size());
            for (const auto& m : o) members.push_back(&m);
            // std::string_view compares as unsigned bytes, which is the order we promise.
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
            bool first = true;
            for (const auto* m : members) {
                member(*m, first, depth);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& m : o) {
                member(m, first, depth);
                first = false;
            }
        }
        if (options_.pretty) newline(depth);
        literal("}");
    }

    // Held by reference: the options must outlive the Writer, which write() ensures by building
    // and using it in one statement.
    const WriteOptions& options_;
    std::string& out_;
    const char slash_;                  // '/' when slashes are escaped, else '"' again
    const std::uint64_t slashPattern_;  // the same in every byte of a word
    char* at_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace

// A new Writer per call, so no buffer or cursor is shared between writes.
std::string write(const boost::json::value& value, const WriteOptions& options) {
    std::string out;
    Writer(options, out).write(value);
    return out;
}

// Only ParseError becomes nullopt; any other exception still propagates to the caller.
std::optional<boost::json::value> tryParse(std::string_view text, std::size_t maxDepth) {
    try {
        return parse(text, maxDepth);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

std::optional<boost::json::value> tryParse(std::string_view text, const ParseOptions& options) {
    try {
        return parse(text, options);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

// Valid JSON that is not an object also gives nullopt; the object is moved out of the parsed value
// rather than copied.
std::optional<boost::json::object> tryParseObject(std::string_view text, std::size_t maxDepth) {
    auto parsed = tryParse(text, maxDepth);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(parsed->get_object());
}

namespace {

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    // Null when the key is absent.
    return object.if_contains(boost::json::string_view(key.data(), key.size()));
}

}  // namespace

// Copies a string member out; any other type gives nullopt.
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
        // Unsigned values above the int64 maximum give nullopt instead of wrapping to a negative
        // number.
        if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v->get_uint64());
    }
    if (v->is_double()) {
        // A whole number written as 3.0 still counts, as long as it fits exactly.
        const double d = v->get_double();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        // The bounds are -2^63 and 2^63; the upper one is excluded because 2^63 does not fit, so
        // 9.3e18 fails while 3.0 gives 3.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> numberMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    // Integers beyond 2^53 round to the nearest double.
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
    return std::nullopt;
}

// Only a JSON boolean counts; 0, 1 or "true" give nullopt.
std::optional<bool> boolMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

// Null both when the key is missing and when its value is not an object; otherwise the pointer
// refers into object.
const boost::json::object* objectMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v ? v->if_object() : nullptr;
}

// Null when the key is missing or its value is not an array.
const boost::json::array* arrayMember(const boost::json::object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v ? v->if_array() : nullptr;
}

}  // namespace corvane::json
