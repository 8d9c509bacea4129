/*
 * Pins down the JSON writer and parser: key sorting, slash escaping, number text, pretty layout,
 * string escaping with repair of broken UTF-8, refusal of non-finite numbers, strict parsing with
 * a nesting limit, and the typed member readers. A byte-at-a-time reference escaper is the oracle
 * for the writer's block-wise copying, compared over generated texts at every offset. Several
 * tests close the loop by parsing what was written and comparing values, so a change to either
 * side must keep write-then-parse an identity on values.
 */
#include "core/format/json.hpp"

#include "core/format/utf8.hpp"

#include "support/json_mutation.hpp"
#include "support/temp_home.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Each test owns a fresh testing::TempHome member, built before the test body runs and destroyed
// after it.
class JsonTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(JsonTest, SortsKeysAtEveryDepthWhenAsked) {
    const auto value = boost::json::parse(R"({"b":{"d":1,"c":[{"z":true,"y":null}]},"a":"x"})");
    json::WriteOptions sorted;
    sorted.sortedKeys = true;
    EXPECT_EQ(json::write(value, sorted), R"({"a":"x","b":{"c":[{"y":null,"z":true}],"d":1}})");
    // Default options keep each object's insertion order, so the output repeats the input text;
    // with sortedKeys set, objects nested in objects and in arrays are sorted too, while array
    // order stays as given.
    EXPECT_EQ(json::write(value), R"({"b":{"d":1,"c":[{"z":true,"y":null}]},"a":"x"})");
}

TEST_F(JsonTest, SortsKeysByBytes) {
    boost::json::object object;
    object["\xC3\xA9"] = 1;  // é sorts after every ASCII key
    object["a"] = 2;
    object["Z"] = 3;
    object["B"] = 4;
    object["aa"] = 5;
    // machineReadable sorts keys by raw byte value: 'B' (0x42) before 'Z' (0x5A) before 'a'
    // (0x61), and a key comes before any longer key it is a prefix of, so "a" precedes "aa".
    EXPECT_EQ(json::write(object, json::machineReadable), "{\"B\":4,\"Z\":3,\"a\":2,\"aa\":5,\"\xC3\xA9\":1}");
}

TEST_F(JsonTest, EscapesSlashesOnlyWhenAsked) {
    const boost::json::value value = {{"url", "http://a/b"}};
    json::WriteOptions escaped;
    escaped.escapeSlashes = true;
    json::WriteOptions plain;
    plain.escapeSlashes = false;
    EXPECT_EQ(json::write(value, escaped), R"({"url":"http:\/\/a\/b"})");
    EXPECT_EQ(json::write(value, plain), R"({"url":"http://a/b"})");
    // machineReadable leaves slashes bare; the default options escape them, which the many-strings
    // check in the offset test relies on.
    EXPECT_EQ(json::write(value, json::machineReadable), R"({"url":"http://a/b"})");
}

TEST_F(JsonTest, WritesNumbers) {
    json::WriteOptions whole;  // integral doubles without fraction (the default)
    json::WriteOptions fraction;
    fraction.integralDoublesWithoutFraction = false;
    struct Case {
        boost::json::value value;
        std::string withoutFraction;
        std::string withFraction;
    };
    // Integer values never gain a fraction in either mode, since the option only touches doubles;
    // doubles use the shortest digits that read back exactly, so 0.30000000000000004 keeps all 17,
    // and 1e21 is written in exponent form in both modes.
    const Case cases[] = {
        {1.0, "1", "1.0"},
        {-2.0, "-2", "-2.0"},
        {0.1, "0.1", "0.1"},
        {1.5, "1.5", "1.5"},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        {1e21, "1e+21", "1e+21"},
        {5e-324, "5e-324", "5e-324"},
        {std::int64_t{1}, "1", "1"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(c.value, whole), c.withoutFraction);
        EXPECT_EQ(json::write(c.value, fraction), c.withFraction);
    }
}

TEST_F(JsonTest, ShortestDoublesReadBackExactly) {
    for (const double d : {0.1, 1.0 / 3.0, 123456.789e-7, 2.5e300, -7.25e-12}) {
        const auto text = json::write(boost::json::value(d));
        // to_number<double> also accepts an integer result, in case a value is written without a
        // fraction and parses back as int64.
        EXPECT_EQ(json::parse(text).to_number<double>(), d) << text;
    }
}

TEST_F(JsonTest, RefusesNanAndInfinityAnywhere) {
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const double d : bad) {
        // The bad value sits in an object inside an array inside an object, so the check must
        // reach every depth; write must throw WriteError with this exact message and not return
        // text.
        boost::json::value nested = {{"a", boost::json::array{1, boost::json::object{{"b", d}}}}};
        try {
            json::write(nested);
            FAIL() << "written";
        } catch (const json::WriteError& error) {
            EXPECT_STREQ(error.what(), "JSON cannot represent NaN or infinity.");
        }
    }
}

TEST_F(JsonTest, PrettyLayout) {
    const auto value = boost::json::parse(R"({"name":"x","list":[1,{"k":false}],"empty":{},"none":[]})");
    json::WriteOptions pretty;
    pretty.pretty = true;
    pretty.sortedKeys = true;
    // Pretty output indents two spaces per level, puts " : " between key and value, keeps empty
    // containers as {} and [] on one line, and ends without a newline.
    EXPECT_EQ(json::write(value, pretty),
              "{\n"
              "  \"empty\" : {},\n"
              "  \"list\" : [\n"
              "    1,\n"
              "    {\n"
              "      \"k\" : false\n"
              "    }\n"
              "  ],\n"
              "  \"name\" : \"x\",\n"
              "  \"none\" : []\n"
              "}");
}

TEST_F(JsonTest, EscapesStrings) {
    const std::string raw = std::string("q\"b\\n\nt\tr\rb\bf\f") + '\x01' + '\x1f' + '\x7f' + "\xE2\x82\xAC";
    EXPECT_EQ(json::write(boost::json::value(raw)),
              "\"q\\\"b\\\\n\\nt\\tr\\rb\\bf\\f\\u0001\\u001f\x7f\xE2\x82\xAC\"");
}

TEST_F(JsonTest, ReplacesBrokenUtf8SoTheOutputStaysValid) {
    const std::string raw = "a\xFF" "b\xE2\x82" "c\xED\xA0\x80";  // stray byte, cut sequence, surrogate
    const std::string text = json::write(boost::json::value(raw));
    // The stray byte and the cut sequence each become one replacement sequence, while the three
    // surrogate bytes become three, one per byte.
    EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_NO_THROW(json::parse(text));
}

// Byte at a time, the plain way: what the writer must produce however it scans.
std::string referenceQuoted(std::string_view s, bool escapeSlashes) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A byte at or above 0x80 starts a sequence: utf8::sequenceLength returns its length when
        // valid, or 0 with invalidRun set to how many bytes the single replacement sequence
        // covers, and the loop skips exactly that many.
        if (c >= 0x80) {
            std::size_t invalidRun = 1;
            const std::size_t n = utf8::sequenceLength(s, i, &invalidRun);
            out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n);
            i += n == 0 ? invalidRun : n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += escapeSlashes ? "\\/" : "/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

// Plain bytes are copied a word or 32 bytes at a time, so a special byte must be caught at
// every offset within a word and a vector (sequences straddling the end of one too), right at
// the end of the text, and in runs that outgrow the expected size.
TEST_F(JsonTest, EscapingMatchesTheByteAtATimeFormAtEveryOffset) {
    // Specials mix bytes that need an escape with valid and broken multibyte sequences, so both
    // the escape path and the repair path are reached at each position.
    const std::vector<std::string> specials = {"\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                               "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE2\x82",
                                               "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"};
    std::vector<std::string> texts;
    for (std::size_t prefix = 0; prefix <= 70; ++prefix)
        for (const auto& special : specials) {
            // The plain run has prefix/2 tildes followed by 'a's, e.g. prefix 5 gives "~~aaa";
            // prefixes 0 to 70 move the special through every offset of more than two 32-byte
            // blocks.
            const std::string plain = std::string(prefix, 'a').replace(0, prefix / 2, prefix / 2, '~');
            texts.push_back(plain + special);             // at the very end
            texts.push_back(plain + special + "xyz 0");  // followed by a short tail
            texts.push_back(special + plain);
            texts.push_back(plain + special + plain);
        }
    // Fixed seeds make the random texts identical on every run, so a failure reproduces.
    std::mt19937 random(11);
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        const std::size_t pieces = random() % 12;
        for (std::size_t p = 0; p < pieces; ++p) {
            // About one piece in three is a special; the rest are runs of up to 19 copies of one
            // printable byte from 0x20 to 0x7E, which can be a quote, backslash or slash.
            if (random() % 3 == 0) text += specials[random() % specials.size()];
            else text += std::string(random() % 20, static_cast<char>(' ' + random() % 95));
        }
        texts.push_back(text);
    }
    // Text that grows sixfold or threefold on the way out.
    texts.push_back(std::string(5000, '\x02'));
    texts.push_back(std::string(4001, '\xFF'));
    // Quotes double in size, and a cut sequence right at the very end must still be replaced after
    // the long runs.
    texts.push_back(std::string(3000, 'q') + std::string(3000, '"') + "\xE2\x82");

    // Both slash settings run the whole set, and each text is also written as an object key, since
    // keys go through the same escaping and must match the same reference.
    for (const bool escapeSlashes : {true, false}) {
        json::WriteOptions options;
        options.escapeSlashes = escapeSlashes;
        for (const auto& text : texts) {
            const std::string expected = referenceQuoted(text, escapeSlashes);
            ASSERT_EQ(json::write(boost::json::value(text), options), expected) << text;
            const boost::json::object keyed{{text, text}};
            ASSERT_EQ(json::write(keyed, options), "{" + expected + ":" + expected + "}") << text;
        }
    }
    // Many escaped strings in one document outgrow the space set aside for it.
    boost::json::array many;
    std::string expected = "[";
    // Each of the 300 strings gets 0 to 8 extra 0x05 bytes that each grow sixfold; the default
    // options used below escape slashes, matching referenceQuoted(..., true).
    for (std::size_t i = 0; i < 300; ++i) {
        many.emplace_back(texts[i % texts.size()] + std::string(i % 9, '\x05'));
        if (i) expected += ',';
        expected += referenceQuoted(many.back().get_string(), true);
    }
    EXPECT_EQ(json::write(many), expected + "]");
}

TEST_F(JsonTest, ParsesAndKeepsIntegersApartFromDoubles) {
    const auto value = json::parse(R"( {"i": 3, "d": 3.0, "u": 18446744073709551615, "s": "\u00e9\/"} )");
    const auto& object = value.as_object();
    // A literal without fraction or exponent stays int64, 3.0 stays a double, and a value above
    // the int64 range but within uint64 becomes uint64.
    EXPECT_TRUE(object.at("i").is_int64());
    EXPECT_TRUE(object.at("d").is_double());
    EXPECT_TRUE(object.at("u").is_uint64());
    EXPECT_EQ(object.at("s").as_string(), "\xC3\xA9/");
}

TEST_F(JsonTest, RefusesBadText) {
    // The list covers empty and blank input, unclosed containers, trailing commas, text after the
    // value, a second value, a truncated literal, single quotes, a bare key, an invalid byte in a
    // string, a comment, a leading zero, a dot without digits and an unknown escape; tryParse must
    // give nullopt for each instead of throwing.
    const char* bad[] = {"", "   ", "{", "{\"a\":1", "[1,]", "{\"a\":1,}", "{} x", "[] []", "nul", "'a'",
                         "{a:1}", "\"\xFF\"", "// c\n{}", "01", "1.", "\"\\x\""};
    for (const char* text : bad) {
        EXPECT_THROW(json::parse(text), json::ParseError) << text;
        EXPECT_FALSE(json::tryParse(text).has_value()) << text;
    }
}

TEST_F(JsonTest, ParsesDoublesExactly) {
    // Values a plain fast parse reads one unit off.
    const char* texts[] = {"0.5e33", "0.0019513900266930426", "9.531885917879435e-06", "15752.099730082271",
                           "1.8823546607693639e-06", "2.2250738585072014e-308", "-0.1e-5", "4.9e-324"};
    // std::strtod serves as the reference value for each of these texts.
    for (const char* text : texts) EXPECT_EQ(json::parse(text).get_double(), std::strtod(text, nullptr)) << text;
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // random() >> 11 keeps 53 bits, a full double mantissa, and scaling by 2 to the power 0
        // down to -119 keeps every value exact; an integral value may be written without a
        // fraction and read back as an integer, hence to_number.
        const double d = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 120));
        const auto text = json::write(boost::json::value(d));
        const auto back = json::parse(text);
        EXPECT_EQ(back.is_double() ? back.get_double() : back.to_number<double>(), d) << text;
    }
}

TEST_F(JsonTest, RefusesNumbersBeyondTheDoubleRange) {
    // Overflow to infinity is refused even inside nested containers and for a 401-digit integer,
    // while underflow becomes 0.0 and an integer too large for uint64 falls back to a double.
    EXPECT_THROW(json::parse("1e400"), json::ParseError);
    EXPECT_THROW(json::parse(R"({"a":[-1e999]})"), json::ParseError);
    EXPECT_THROW(json::parse("1" + std::string(400, '0')), json::ParseError);
    EXPECT_EQ(json::parse("1e-400"), boost::json::value(0.0));
    EXPECT_TRUE(json::parse("123456789012345678901234567890").is_double());
}

TEST_F(JsonTest, MutatedInputNeverCrashesAndWhatParsesWritesBack) {
    const std::string seed = R"({"model":"m/1","messages":[{"role":"user","content":"h\u00e9\n"}],)"
                             R"("n":-12,"t":0.5e3,"ok":[true,false,null],"o":{"":{}}})";
    const std::string alphabet = "{}[]\",:\\0123456789.eE+-tfnul \n\xC3\xFF";
    std::mt19937 random(20260301);
    std::size_t parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        // Most variants will not parse; any that does must survive a write and a second parse with
        // an equal value.
        const std::string text = testing::mutatedJson(seed, random, alphabet, 4);
        const auto value = json::tryParse(text);
        if (!value) continue;
        ++parsed;
        // Keeping "500.0" as a double needs the fraction; the default writes it as 500.
        json::WriteOptions exact;
        exact.integralDoublesWithoutFraction = false;
        EXPECT_EQ(json::parse(json::write(*value, exact)), *value) << text;
    }
    // Ensures the round-trip check above ran at least once rather than passing vacuously.
    EXPECT_GT(parsed, 0u);
}

TEST_F(JsonTest, DepthLimit) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly maxParseDepth nested arrays parse and one more is refused; the second argument of
    // parse sets a lower limit, so three levels fail under a limit of 2.
    EXPECT_NO_THROW(json::parse(nested(json::maxParseDepth)));
    EXPECT_THROW(json::parse(nested(json::maxParseDepth + 1)), json::ParseError);
    EXPECT_THROW(json::parse(nested(3), 2), json::ParseError);
}

TEST_F(JsonTest, VeryDeepInputIsRefusedWithoutCrashing) {
    const std::size_t depth = 100000;
    // A hundred thousand levels must end in ParseError, not a crash, whether the brackets are
    // unclosed or balanced; nested objects are checked the same way through tryParse.
    EXPECT_THROW(json::parse(std::string(depth, '[')), json::ParseError);
    EXPECT_THROW(json::parse(std::string(depth, '[') + std::string(depth, ']')), json::ParseError);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_FALSE(json::tryParse(objects).has_value());
}

TEST_F(JsonTest, TryParseObjectWantsAnObject) {
    // A valid non-object and invalid text both yield nullopt.
    EXPECT_TRUE(json::tryParseObject(R"({"a":1})").has_value());
    EXPECT_FALSE(json::tryParseObject("[1]").has_value());
    EXPECT_FALSE(json::tryParseObject("\"x\"").has_value());
    EXPECT_FALSE(json::tryParseObject("{").has_value());
}

TEST_F(JsonTest, MemberReaders) {
    // Each reader returns nullopt, or nullptr for the container readers, when the key is missing
    // or the value has another type. intMember takes an int64 or an integral double (7.0 gives 7)
    // but refuses a fractional double and a uint64 above the int64 range; numberMember widens
    // integers to double and refuses bools.
    const auto object = json::parse(R"({"s":"t","i":-4,"w":7.0,"f":7.5,"big":18446744073709551615,
        "b":true,"o":{},"a":[],"n":null})").as_object();
    EXPECT_EQ(json::stringMember(object, "s"), "t");
    EXPECT_EQ(json::stringMember(object, "i"), std::nullopt);
    EXPECT_EQ(json::stringMember(object, "missing"), std::nullopt);
    EXPECT_EQ(json::intMember(object, "i"), -4);
    EXPECT_EQ(json::intMember(object, "w"), 7);
    EXPECT_EQ(json::intMember(object, "f"), std::nullopt);
    EXPECT_EQ(json::intMember(object, "big"), std::nullopt);
    EXPECT_EQ(json::intMember(object, "s"), std::nullopt);
    EXPECT_EQ(json::numberMember(object, "f"), 7.5);
    EXPECT_EQ(json::numberMember(object, "i"), -4.0);
    EXPECT_EQ(json::numberMember(object, "b"), std::nullopt);
    EXPECT_EQ(json::boolMember(object, "b"), true);
    EXPECT_EQ(json::boolMember(object, "i"), std::nullopt);
    EXPECT_NE(json::objectMember(object, "o"), nullptr);
    EXPECT_EQ(json::objectMember(object, "a"), nullptr);
    EXPECT_NE(json::arrayMember(object, "a"), nullptr);
    EXPECT_EQ(json::arrayMember(object, "n"), nullptr);
}

TEST_F(JsonTest, WrittenTextParsesBackToTheSameValue) {
    // The escaped NUL and the surrogate pair must come back intact through both compact and pretty
    // output.
    const auto value = json::parse(R"({"a":[1,-2,3.25,"x\u0000y",{"b":null,"c":[true,false]}],"d":"\ud83d\ude00"})");
    for (const bool pretty : {false, true}) {
        json::WriteOptions options;
        options.pretty = pretty;
        EXPECT_EQ(json::parse(json::write(value, options)), value);
    }
}

}  // namespace
}  // namespace corvane
