// The depth-limited parser. By default it accepts exactly what Boost's strict parser accepts
// (RFC 8259, well-formed UTF-8, paired surrogates), but scans plain string bytes a word at a time and
// reads every double with std::from_chars, which rounds correctly where Boost 1.81 can be
// one unit off. Nesting is kept on an explicit stack, so deep input never recurses. Where the
// processor has AVX2, strings are scanned 32 bytes at a time instead.
#include "core/format/json.hpp"

#include "core/format/utf8.hpp"
#include "core/format/wide_scan.hpp"

#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::json {

namespace {

using Error = boost::json::error;

// Carries a Boost error code out of the parser as an exception. parseWith catches it and turns it
// into a ParseError, so it never leaves this file.
struct Failure {
    Error code;
};

// Single-use parser over one text. document() walks the values with an explicit frame stack and
// pushes scalars and finished containers onto a Boost value_stack. string() returns a view into
// either the input or scratch_, and each caller pushes that view at once, before the next string()
// call can overwrite scratch_.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options, boost::json::storage_ptr storage)
        : at_(text.data()), end_(text.data() + text.size()), maxDepth_(options.maxDepth),
          replaceLoneSurrogates_(options.replaceLoneSurrogates),
          stack_(boost::json::storage_ptr(), stackBuffer_, sizeof stackBuffer_) {
        // The value_stack must be reset before any push. The reset also selects the memory
        // resource for the finished document, while stackBuffer_ serves only as temporary space.
        stack_.reset(std::move(storage));
    }

    boost::json::value document() {
        struct Frame {
            bool object;
            std::size_t size;
        };
        // Frame.size counts the finished elements (key-value pairs for objects), so push_object
        // and push_array know how many stacked values to take.
        std::vector<Frame> frames;
        skipSpace();
        for (;;) {
            // A value starts here.
            const char c = next();
            if (c == '{' || c == '[') {
                // With maxDepth 512, 512 nested containers open; the 513th '{' or '[' fails. An
                // empty container is counted here too, because the check comes before the empty
                // case.
                if (frames.size() >= maxDepth_) throw Failure{Error::too_deep};
                ++at_;
                skipSpace();
                const bool object = c == '{';
                // An empty container is pushed at once with size 0 and then handled like any
                // finished value by the closing loop below.
                if (next() == (object ? '}' : ']')) {
                    ++at_;
                    object ? stack_.push_object(0) : stack_.push_array(0);
                } else {
                    // For an object, the key and ':' are read now, so the continue lands on the
                    // first member's value.
                    frames.push_back({object, 0});
                    if (object) key();
                    continue;
                }
            } else {
                scalar(c);
            }
            // A value ended: close every container that ends with it.
            for (;;) {
                // No open container remains, so only whitespace may follow. For example, "{} x"
                // fails with extra_data.
                if (frames.empty()) {
                    skipSpace();
                    if (at_ != end_) throw Failure{Error::extra_data};
                    return stack_.release();
                }
                Frame& frame = frames.back();
                ++frame.size;
                skipSpace();
                const char after = next();
                // After a comma the outer loop reads the next value. "[1,]" therefore fails in
                // scalar on ']' as a syntax error.
                if (after == ',') {
                    ++at_;
                    skipSpace();
                    if (frame.object) key();
                    break;
                }
                // "[1 2" fails here with syntax. "[1" runs out in next() and reports incomplete
                // instead.
                if (after != (frame.object ? '}' : ']')) throw Failure{Error::syntax};
                ++at_;
                frame.object ? stack_.push_object(frame.size) : stack_.push_array(frame.size);
                frames.pop_back();
            }
        }
    }

private:
    // Both constants repeat a byte in all eight lanes, which lets plainPrefix test each byte of a
    // word at once.
    static constexpr std::uint64_t ones = 0x0101010101010101ULL;
    static constexpr std::uint64_t highBits = 0x8080808080808080ULL;

    // The byte at the cursor; running out of text inside a value is "incomplete".
    char next() const {
        // Only this check and its callers turn the end of the text into "incomplete"; skipSpace
        // and the scanning loops compare against end_ themselves.
        if (at_ == end_) throw Failure{Error::incomplete};
        return *at_;
    }

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // After '{' or ',' in an object: "key" then ':' and the cursor on the value.
    void key() {
        if (next() != '"') throw Failure{Error::syntax};
        stack_.push_key(string());
        skipSpace();
        if (next() != ':') throw Failure{Error::syntax};
        ++at_;
        skipSpace();
    }

    void scalar(char c) {
        switch (c) {
        case '"': stack_.push_string(string()); return;
        case 't': literal("true"), stack_.push_bool(true); return;
        case 'f': literal("false"), stack_.push_bool(false); return;
        case 'n': literal("null"), stack_.push_null(); return;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number();
            throw Failure{Error::syntax};
        }
    }

    void literal(std::string_view word) {
        for (const char expected : word) {
            if (next() != expected) throw Failure{Error::syntax};
            ++at_;
        }
    }

    // Bytes a string holds as they are: printable ASCII other than '"' and '\\'.
    static std::size_t plainPrefix(std::uint64_t word) {
        // The marks combine four tests: bytes below 0x20 (subtract-and-borrow), bytes with the
        // high bit set (non-ASCII), and bytes equal to '"' or '\\' (zero after XOR). Borrows only
        // move upward from a true match, so the lowest mark is exact.
        const auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v & highBits; };
        const std::uint64_t marks = ((word - ones * 0x20) & ~word & highBits) | (word & highBits) |
                                    zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\'));
        // On a little-endian load the first text byte is the lowest. Marks at bit 23 mean bytes 0
        // to 1 are plain, since 23 / 8 = 2. No marks means all eight are plain.
        return marks ? static_cast<std::size_t>(std::countr_zero(marks)) / 8 : 8;
    }

    // The byte-at-a-time form of the plainPrefix test, used for tails shorter than a word.
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    template <bool Wide>
    [[gnu::always_inline]] void skipPlain() {
#if defined(__x86_64__)
        if constexpr (Wide) {
            // When wide::stops reports a mark, the cursor moves by the index of its lowest bit.
            // Otherwise the whole 32-byte block is skipped.
            while (end_ - at_ >= 32) {
                if (const std::uint32_t stops = wide::stops(at_, '"')) {
                    at_ += std::countr_zero(stops);
                    return;
                }
                at_ += 32;
            }
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            // Each word moves the cursor by its plain prefix. A run under 8 leaves the cursor on a
            // byte the caller must inspect.
            while (end_ - at_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, at_, 8);
                const std::size_t run = plainPrefix(word);
                at_ += run;
                if (run < 8) return;
            }
        }
        while (at_ != end_ && plain(static_cast<unsigned char>(*at_))) ++at_;
    }

    // One well-formed UTF-8 sequence at the cursor; the cursor moves past it.
    void skipSequence() {
        const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
        std::size_t taken = 0;
        const std::size_t n = utf8::sequenceLength(rest, 0, &taken);
        // A failure counts as incomplete when the examined bytes reach the end of the text, and as
        // syntax otherwise.
        if (n == 0) throw Failure{taken == rest.size() ? Error::incomplete : Error::syntax};
        at_ += n;
    }

    // The cursor is on the opening quote. Text without escapes is returned in place;
    // escaped text is decoded into scratch_, which only grows over a parse.
    std::string_view string() {
#if defined(__x86_64__)
        // wide::available is checked at run time. Only wideString carries the avx2 target and is
        // kept out of line, so AVX2 instructions appear only on that path.
        if (wide::available) return wideString();
#endif
        return stringWith<false>();
    }

#if defined(__x86_64__)
    [[gnu::target("avx2"), gnu::noinline]] std::string_view wideString() { return stringWith<true>(); }
#endif

    template <bool Wide>
    [[gnu::always_inline]] std::string_view stringWith() {
        ++at_;
        const char* const start = at_;
        for (;;) {
            skipPlain<Wide>();
            const char c = next();
            // When the closing quote comes before any backslash, the string is returned as a view
            // into the input and nothing is copied.
            if (c == '"') {
                const std::string_view text(start, static_cast<std::size_t>(at_ - start));
                ++at_;
                return text;
            }
            if (c == '\\') break;
            // A raw control byte inside a string is refused; JSON allows one only in escaped form.
            if (static_cast<unsigned char>(c) < 0x20) throw Failure{Error::syntax};
            // Non-ASCII bytes are checked here as UTF-8, so malformed sequences fail even on the
            // copy-free path.
            skipSequence();
        }
        // The first backslash switches to decoding: the bytes already scanned are copied to the
        // start of scratch_, whose earlier content is discarded.
        out_ = scratch_.data();
        outEnd_ = out_ + scratch_.size();
        room(static_cast<std::size_t>(at_ - start));
        std::memcpy(out_, start, static_cast<std::size_t>(at_ - start));
        out_ += at_ - start;
        // Local cursors: the bytes stored through char* could alias the members, which would
        // otherwise be written back and read again around every store.
        const char* at = at_;
        const char* const end = end_;
        char* out = out_;
        char* outEnd = outEnd_;
        // grow works from out_, so the local cursor is written back first and both locals are
        // reloaded afterwards, because a resize may move the buffer.
        const auto reserve = [&](std::size_t n) {
            if (static_cast<std::size_t>(outEnd - out) < n) {
                out_ = out;
                grow(n);
                out = out_;
                outEnd = outEnd_;
            }
        };
        for (;;) {
            // Plain bytes go over a vector or a word at a time; whatever follows the run is
            // overwritten.
            bool stopped = false;
#if defined(__x86_64__)
            if constexpr (Wide) {
                while (end - at >= 32) {
                    // copyStops stores all 32 bytes even when it stops early, so room for 32 is
                    // needed before each block.
                    reserve(32);
                    if (const std::uint32_t stops = wide::copyStops(at, out, '"')) {
                        at += std::countr_zero(stops);
                        out += std::countr_zero(stops);
                        stopped = true;
                        break;
                    }
                    at += 32;
                    out += 32;
                }
            }
#endif
            if constexpr (std::endian::native == std::endian::little) {
                while (!stopped && end - at >= 8) {
                    // The whole word is stored before its plain prefix is known, so 8 bytes of
                    // room are needed.
                    reserve(8);
                    std::uint64_t word;
                    std::memcpy(&word, at, 8);
                    std::memcpy(out, &word, 8);
                    const std::size_t run = plainPrefix(word);
                    at += run;
                    out += run;
                    stopped = run < 8;
                }
            }
            if (!stopped) {
                // The tail copies at most 7 bytes, so 8 bytes of room are enough.
                reserve(8);
                while (at != end && end - at < 8 && plain(static_cast<unsigned char>(*at))) *out++ = *at++;
            }
            if (at == end) {
                at_ = at;
                throw Failure{Error::incomplete};
            }
            const unsigned char c = static_cast<unsigned char>(*at);
            if (c == '"') {
                at_ = at + 1;
                // The view points into scratch_, so it is valid only until the next string that
                // needs decoding.
                return std::string_view(scratch_.data(), static_cast<std::size_t>(out - scratch_.data()));
            }
            // Four bytes cover the largest single step that follows: a UTF-8 sequence, or the
            // output of appendUtf8.
            reserve(4);
            // The common cases in place: a one-letter escape, a two-byte UTF-8 sequence.
            if (c == '\\' && end - at >= 2) {
                // A zero entry means 'u' or an invalid escape letter, which escape() handles or
                // rejects. A backslash that is the last byte also goes there, and next() reports
                // it as incomplete.
                if (const char decoded = shortEscapes[static_cast<unsigned char>(at[1])]) {
                    *out++ = decoded;
                    at += 2;
                    continue;
                }
            } else if (c >= 0xC2 && c <= 0xDF && end - at >= 2 && (static_cast<unsigned char>(at[1]) & 0xC0) == 0x80) {
                out[0] = static_cast<char>(c);
                out[1] = at[1];
                out += 2;
                at += 2;
                continue;
            }
            // escape() and skipSequence work on the member cursors, so the locals are written back
            // first and reloaded after.
            at_ = at;
            out_ = out;
            if (c == '\\') {
                escape();  // at most four bytes
            } else if (c < 0x20) {
                throw Failure{Error::syntax};
            } else {
                const char* sequence = at_;
                skipSequence();  // at most four bytes
                while (sequence != at_) *out_++ = *sequence++;
            }
            at = at_;
            out = out_;
        }
    }

    // The decoded byte of each one-letter escape ("\\n" and the like); 0 for every other byte.
    static constexpr std::array<char, 256> shortEscapes = [] {
        // Only the letters allowed after a backslash in JSON have nonzero entries.
        std::array<char, 256> table{};
        table['"'] = '"';
        table['\\'] = '\\';
        table['/'] = '/';
        table['b'] = '\b';
        table['f'] = '\f';
        table['n'] = '\n';
        table['r'] = '\r';
        table['t'] = '\t';
        return table;
    }();

    // Room for n more decoded bytes past out_.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(outEnd_ - out_) < n) grow(n);
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(out_ - scratch_.data());
        // For example, an empty scratch_ with 10 bytes used and 32 requested grows to max(0, 10 +
        // 32 + 256) = 298 bytes. After that each growth at least doubles the size.
        scratch_.resize(std::max(scratch_.size() * 2, used + n + 256));
        out_ = scratch_.data() + used;
        outEnd_ = scratch_.data() + scratch_.size();
    }

    void escape() {
        // The first increment skips the backslash and the second skips the escape letter. next()
        // fails if the text ends right after the backslash.
        ++at_;
        const char c = next();
        ++at_;
        char decoded;
        switch (c) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': decoded = 0; break;
        default: throw Failure{Error::syntax};
        }
        if (c != 'u') {
            *out_++ = decoded;
            return;
        }
        std::uint32_t code = hex4();
        if (replaceLoneSurrogates_ && isSurrogate(code) && !(code <= 0xDBFF && lowSurrogateFollows())) {
            appendUtf8(replacementCharacter);
            return;
        }
        // In strict mode a low surrogate cannot come first, and a high surrogate must be followed
        // at once by an escaped low one.
        if (code >= 0xDC00 && code <= 0xDFFF) throw Failure{Error::illegal_leading_surrogate};
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (next() != '\\') throw Failure{Error::syntax};
            ++at_;
            if (next() != 'u') throw Failure{Error::syntax};
            ++at_;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Failure{Error::illegal_trailing_surrogate};
            // For example, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(code);
    }

    static constexpr std::uint32_t replacementCharacter = 0xFFFD;

    static bool isSurrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // "\uDC00" to "\uDFFF" at the cursor, which stays where it is.
    bool lowSurrogateFollows() const {
        // The check only peeks and needs all six bytes. Short or malformed input makes it return
        // false, so the caller writes U+FFFD and leaves the following text to be parsed normally.
        if (end_ - at_ < 6 || at_[0] != '\\' || at_[1] != 'u') return false;
        std::uint32_t code = 0;
        for (int i = 2; i < 6; ++i) {
            const int digit = hexDigit(at_[i]);
            if (digit < 0) return false;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return code >= 0xDC00 && code <= 0xDFFF;
    }

    std::uint32_t hex4() {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(next());
            if (digit < 0) throw Failure{Error::expected_hex_digit};
            code = code * 16 + static_cast<std::uint32_t>(digit);
            ++at_;
        }
        return code;
    }

    // Writes one to four bytes by code-point range. For example, U+00E9 becomes 0xC0 | 3 = C3
    // followed by 0x80 | 0x29 = A9.
    void appendUtf8(std::uint32_t code) {
        if (code < 0x80) {
            *out_++ = static_cast<char>(code);
        } else if (code < 0x800) {
            *out_++ = static_cast<char>(0xC0 | (code >> 6));
            *out_++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out_++ = static_cast<char>(0xE0 | (code >> 12));
            *out_++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out_++ = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out_++ = static_cast<char>(0xF0 | (code >> 18));
            *out_++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out_++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out_++ = static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Evaluating in double precision rules out a double rounding through a wider intermediate
    // type, which the single-operation fast path in number() relies on.
    static_assert(FLT_EVAL_METHOD == 0, "doubles must round after each operation");
    // 1e22 is the largest power of ten a double holds exactly, which sets the limit of the fast
    // path at 22.
    static constexpr double exactPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // JSON number grammar; whole numbers that fit stay integers, the rest become doubles.
    void number() {
        // start keeps the full span, sign included, for from_chars.
        const char* const start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char first = next();
        if (!digit(first)) throw Failure{Error::syntax};
        std::uint64_t mantissa = 0;
        bool fits = true;
        int integerDigits = 0;  // significant digits before the point
        // A leading zero ends the integer part. In "01" the number is 0, and the following '1'
        // fails later as syntax or extra_data.
        if (first == '0') {
            ++at_;
        } else {
            while (at_ != end_ && digit(*at_)) {
                const auto d = static_cast<std::uint64_t>(*at_ - '0');
                // Once one more digit would exceed UINT64_MAX, fits stays false.
                // 18446744073709551615 still fits; any longer run of integer digits does not.
                if (fits && (mantissa > (UINT64_MAX - d) / 10)) fits = false;
                if (fits) mantissa = mantissa * 10 + d;
                ++integerDigits;
                ++at_;
            }
        }
        // All digits, as long as there are at most 15 of them: then the double is exact.
        std::uint64_t digits = mantissa;
        // Integer digits count toward the 15-digit limit even when they were not kept, so a long
        // integer part always goes to from_chars.
        int digitCount = integerDigits;
        int fractionDigits = 0;
        bool whole = true;
        int leadingFractionZeros = 0;
        bool fractionSignificant = false;
        if (at_ != end_ && *at_ == '.') {
            whole = false;
            ++at_;
            if (!digit(next())) throw Failure{Error::syntax};
            while (at_ != end_ && digit(*at_)) {
                if (*at_ != '0') fractionSignificant = true;
                if (!fractionSignificant) ++leadingFractionZeros;
                // Leading fraction zeros are counted and kept. For example, 0.0001 gives digits 1,
                // digitCount 4 and fractionDigits 4.
                if (++digitCount <= 15) digits = digits * 10 + static_cast<std::uint64_t>(*at_ - '0');
                ++fractionDigits;
                ++at_;
            }
        }
        long long exponent = 0;
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            bool negativeExponent = false;
            // next() guards the read: at end of text it throws incomplete before *at_ is read.
            if (next() == '+' || *at_ == '-') {
                negativeExponent = *at_ == '-';
                ++at_;
            }
            if (!digit(next())) throw Failure{Error::syntax};
            while (at_ != end_ && digit(*at_)) {
                exponent = exponent * 10 + (*at_ - '0');
                // A negative exponent larger than INT_MAX in magnitude is refused the same way,
                // because the sign is applied only after the loop.
                if (exponent > INT_MAX) throw Failure{Error::exponent_overflow};
                ++at_;
            }
            if (negativeExponent) exponent = -exponent;
        }
        // Only text without a point or an exponent stays an integer, so "1.0" and "1e0" become
        // doubles.
        if (whole && fits) {
            if (!negative) {
                if (mantissa <= static_cast<std::uint64_t>(INT64_MAX)) stack_.push_int64(static_cast<std::int64_t>(mantissa));
                else stack_.push_uint64(mantissa);
                return;
            }
            // Negative values down to -2^63 stay integers. "-9223372036854775808" has mantissa
            // 2^63, and ~m + 1 wraps to INT64_MIN. "-0" becomes the integer 0.
            if (mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                stack_.push_int64(static_cast<std::int64_t>(~mantissa + 1));
                return;
            }
        }
        // Up to 15 digits and 10^22 are both exact doubles, so one division or multiplication
        // rounds correctly; everything else goes through from_chars, which always does.
        const long long scale = exponent - fractionDigits;
        // For example, 1.5e3 gives digits 15, fractionDigits 1 and exponent 3, so scale is 2 and
        // the result is 15 * 100 = 1500. 0.0001 gives 1 / 1e4.
        if (digitCount <= 15 && scale >= -22 && scale <= 22) {
            double value = static_cast<double>(digits);
            value = scale < 0 ? value / exactPowersOfTen[-scale] : value * exactPowersOfTen[scale];
            stack_.push_double(negative ? -value : value);
            return;
        }
        double value = 0;
        // from_chars reads the same span the grammar accepted, minus sign included.
        const auto result = std::from_chars(start, at_, value);
        // The decimal magnitude decides the case. "1e400" gives 1 + 400 > 0 and is refused.
        // "1e-400" gives -399, and "0.001e-400" gives -400 - 2; both become a zero of the number's
        // sign.
        if (result.ec == std::errc::result_out_of_range) {
            // Beyond the range one way has no value; the other way rounds to zero.
            const long long magnitude = integerDigits > 0 ? integerDigits + exponent
                                                          : exponent - leadingFractionZeros;
            if (magnitude > 0) throw Failure{Error::exponent_overflow};
            value = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || result.ptr != at_ || !std::isfinite(value)) {
            throw Failure{Error::syntax};
        }
        stack_.push_double(value);
    }

    const char* at_;
    const char* const end_;
    const std::size_t maxDepth_;
    const bool replaceLoneSurrogates_;
    // Values waiting for their container start out here, not on the heap.
    alignas(boost::json::value) unsigned char stackBuffer_[8192];
    boost::json::value_stack stack_;
    std::string scratch_;  // decoded text of the current string, and spare room
    // out_ and outEnd_ are the write cursor and the end of scratch_. They are meaningful only
    // while a string is being decoded.
    char* out_ = nullptr;
    char* outEnd_ = nullptr;
};

// A plain function pointer, loaded with relaxed order on each parse.
std::atomic<ParseObserver> parseObserver{nullptr};

boost::json::value parseWith(std::string_view text, const ParseOptions& options, boost::json::storage_ptr storage) {
    // The observer sees the text before parsing starts, so it also sees texts that go on to fail.
    if (auto observer = parseObserver.load(std::memory_order_relaxed)) observer(text);
    try {
        return Parser(text, options, std::move(storage)).document();
    } catch (const Failure& failure) {
        // Depth and number overflow get their own messages; every other code uses Boost's text for
        // the error.
        if (failure.code == Error::too_deep) throw ParseError("The JSON text is nested too deeply.");
        if (failure.code == Error::exponent_overflow) throw ParseError("The JSON text holds a number too large to represent.");
        throw ParseError("The JSON text is not valid: " + boost::json::make_error_code(failure.code).message() + ".");
    }
}

}  // namespace

void setParseObserver(ParseObserver observer) { parseObserver.store(observer); }

boost::json::value parse(std::string_view text, std::size_t maxDepth) {
    // A default storage_ptr uses Boost's default memory resource.
    return parse(text, maxDepth, boost::json::storage_ptr());
}

boost::json::value parse(std::string_view text, std::size_t maxDepth, boost::json::storage_ptr storage) {
    // The designated initializer leaves replaceLoneSurrogates false, so this overload is always
    // strict.
    return parseWith(text, ParseOptions{.maxDepth = maxDepth}, std::move(storage));
}

boost::json::value parse(std::string_view text, const ParseOptions& options) {
    return parseWith(text, options, boost::json::storage_ptr());
}

}  // namespace corvane::json
