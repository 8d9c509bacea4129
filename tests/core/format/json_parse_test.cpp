#include "core/format/json.hpp"

#include "support/json_mutation.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

class JsonParseTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

// Boost's own parser, with our depth limit, as the judge of what is valid JSON.
std::optional<boost::json::value> boostParse(const std::string& text) {
    boost::json::parse_options options;
    options.max_depth = json::maxParseDepth;
    boost::json::error_code ec;
    auto value = boost::json::parse(text, ec, boost::json::storage_ptr(), options);
    if (ec) return std::nullopt;
    return value;
}

bool hasNonFinite(const boost::json::value& v) {
    if (v.is_double()) return !std::isfinite(v.get_double());
    if (const auto* a = v.if_array()) {
        for (const auto& e : *a)
            if (hasNonFinite(e)) return true;
    }
    if (const auto* o = v.if_object()) {
        for (const auto& m : *o)
            if (hasNonFinite(m.value())) return true;
    }
    return false;
}

// Same shape, kinds, strings and integers; doubles may differ where Boost rounds badly,
// but never by more than one unit.
bool sameValue(const boost::json::value& ours, const boost::json::value& boosts) {
    if (ours.kind() != boosts.kind()) return false;
    switch (ours.kind()) {
    case boost::json::kind::double_: {
        const double a = ours.get_double(), b = boosts.get_double();
        return a == b ? std::signbit(a) == std::signbit(b)
                      : std::nextafter(a, INFINITY) == b || std::nextafter(a, -INFINITY) == b;
    }
    case boost::json::kind::array: {
        const auto &a = ours.get_array(), &b = boosts.get_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    case boost::json::kind::object: {
        const auto &a = ours.get_object(), &b = boosts.get_object();
        if (a.size() != b.size()) return false;
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j)
            if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
        return true;
    }
    default: return ours == boosts;
    }
}

void expectSameAsBoost(const std::string& text) {
    const auto ours = json::tryParse(text);
    const auto boosts = boostParse(text);
    if (boosts && hasNonFinite(*boosts)) {
        // Boost turns numbers beyond the double range into infinity; JSON has no such value.
        EXPECT_FALSE(ours.has_value()) << text;
        return;
    }
    if (!ours && boosts) {
        // The same, for such a number hidden by a later duplicate key.
        try {
            json::parse(text);
        } catch (const json::ParseError& error) {
            if (std::string(error.what()) == "The JSON text holds a number too large to represent.") return;
        }
    }
    ASSERT_EQ(ours.has_value(), boosts.has_value()) << text;
    if (ours) {
        EXPECT_TRUE(sameValue(*ours, *boosts)) << text;
    }
}

TEST_F(JsonParseTest, AcceptsAndRefusesLikeAStrictParser) {
    const char* texts[] = {
        "0", "-0", "-0.0", "01", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "1E-2", "1e05", "0.0e0", "2.", "1.e3",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "-18446744073709551616", "1e-400", "-1e-400",
        "1e9999999999", "1e-9999999999", "123456789012345678901234567890", "0.000000000000000000000000000001e20",
        "true", "false", "null", "tru", "nul", "nulls", "True", "[]", "[ ]", "[1,]", "[,1]", "[1 2]", "[1,,2]",
        "{}", "{ }", R"({"a":1,})", R"({"a" 1})", R"({"a":})", R"({a:1})", R"({"a":1 "b":2})", R"({"a":1,"a":2})",
        R"({"":{"":[]}})", "[] []", " ", "", " \t\r\n[\t1\r]\n ", "\v1", "[1]x", "\"", "\"abc", "'a'",
        R"("\"\\\/\b\f\n\r\t")", R"("\x")", R"("\u00")", R"("\u00g0")", R"("\u0000")", R"("\uD83D\uDE00")",
        R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\udbff")", R"("\ud800\ue000")", "[1x", "[1}", R"({"a":1])", R"("\ud800x")", R"("\ud800\")",
        "\"a\x01\"", "\"a\x7f\"", "\"\t\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3", "\"\xE2\x82\"", "\"\xE2\x82",
        "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"", "\"\xFF\"",
        "\"abcdefghijklmnop\xC3\xA9qrstuvw\\n\"", "\"abcdefg\\\"\"", "\"abcdefgh\x1f\"", "\xEF\xBB\xBF{}",
    };
    for (const char* text : texts) expectSameAsBoost(text);
}

// With the option, each escaped surrogate without its pair reads as U+FFFD and the rest of the
// text as it is; a pair still joins, and everything else is refused as before.
TEST_F(JsonParseTest, LoneSurrogatesBecomeReplacementCharactersOnlyWhenAsked) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\udc00x")", "\xEF\xBF\xBDx"},
        {R"("a\ud83d")", "a\xEF\xBF\xBD"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800\")", std::nullopt},
        {R"("\ud800\u12")", std::nullopt},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xED\xA0\x80\"", std::nullopt},  // a raw encoded surrogate stays invalid UTF-8
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto lenient = json::tryParse(text, json::ParseOptions{.replaceLoneSurrogates = true});
        ASSERT_EQ(lenient.has_value(), expected.has_value());
        if (expected) EXPECT_EQ(lenient->as_string(), *expected);
        if (expected && json::tryParse(text)) EXPECT_EQ(*json::tryParse(text), *lenient);
    }
    EXPECT_FALSE(json::tryParse(R"("\ud800")"));
}

// Random edits of documents full of escapes, non-ASCII text and numbers of every form:
// ours must accept exactly what Boost accepts and read the same value.
TEST_F(JsonParseTest, MutatedDocumentsParseLikeBoost) {
    const std::vector<std::string> seeds = {
        R"({"model":"m/1","messages":[{"role":"user","content":"h\u00e9\n"}],"n":-12,"t":0.5e3,"ok":[true,false,null],"o":{"":{}}})",
        R"({"s":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00 x","k\u0000":[0,-0,-0.0,1e5,1E-5,123456789012345678901,-9223372036854775808,18446744073709551615,0.1,2.5e+3,17.000000000000004]})",
        "[\"plain text long enough for a few words \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and more\",\"tab\\tquote\\\"end\",{\"k\":\"v\"}]",
    };
    const std::string alphabet = "{}[]\",:\\/0123456789.eE+-tfnulbr \t\nuUdDcCaA8\x01\x7f\xC3\xA9\xE2\x82\xED\xF0\xFF";
    std::mt19937 random(424242);
    for (int round = 0; round < 30000; ++round) {
        const std::string text =
            testing::mutatedJson(seeds[static_cast<std::size_t>(round) % seeds.size()], random, alphabet, 3);
        expectSameAsBoost(text);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Short decimals take a quick path; it must round exactly as a correct reader does, for every
// placement of the point and exponent around the edge of that path.
TEST_F(JsonParseTest, ShortDecimalsReadExactly) {
    std::mt19937_64 random(99);
    for (int n = 0; n < 60000; ++n) {
        const int length = 1 + static_cast<int>(random() % 17);
        std::string digits;
        for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + random() % 10);
        if (digits.size() > 1 && digits[0] == '0') digits[0] = '1';
        std::string text = (random() % 4 == 0 ? "-" : "") + digits;
        const std::size_t point = random() % (digits.size() + 1);
        if (point < digits.size() && random() % 4 != 0) text.insert(text.size() - digits.size() + point, point == 0 ? "0." : ".");
        if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
        const auto value = json::parse(text);
        const double expected = std::strtod(text.c_str(), nullptr);
        const double got = value.is_double() ? value.get_double() : value.to_number<double>();
        ASSERT_EQ(got, expected) << text;
        if (value.is_double()) {  // "-0" is the integer 0
            ASSERT_EQ(std::signbit(got), std::signbit(expected)) << text;
        }
    }
    for (const char* text : {"0.1", "0.3", "123456789012345.6", "9007199254740993.0", "1.7976931348623157e308",
                             "5e-324", "-0.0", "0.000000000000000000000001", "1e22", "1e23", "123456789012345e-22",
                             "999999999999999e22", "0.1e-22"}) {
        EXPECT_EQ(json::parse(text).get_double(), std::strtod(text, nullptr)) << text;
    }
}

// Strings are scanned a word or 32 bytes at a time: a stop (escape, quote, multi-byte or
// ill-formed UTF-8, control byte) must be caught at every offset of a vector, including those
// that straddle its end, whether the string is escaped or returned in place.
TEST_F(JsonParseTest, ReadsLongStringsWithEscapesAtEveryOffset) {
    struct Tail {
        std::string text;
        std::optional<std::string> decoded;  // none: the string is refused
    };
    const std::vector<Tail> tails = {
        {"\\n", "\n"}, {"\\u00e9", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"}, {"\\\"", "\""},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\x7F", "\x7F"}, {"\x1F", std::nullopt}, {"\xC3", std::nullopt}, {"\xE2\x82", std::nullopt},
        {"\xED\xA0\x80", std::nullopt}, {"\xFF", std::nullopt}, {"\\x", std::nullopt},
    };
    for (std::size_t prefix = 0; prefix <= 70; ++prefix) {
        const std::string plain(prefix, 'x');
        for (const auto& tail : tails) {
            // The tail after a plain run, then again after an escape that sends the string
            // through the decoding path.
            for (const std::string& lead : {std::string(), std::string("\\t")}) {
                const std::string text = "[\"" + lead + plain + tail.text + plain + "\",\"" + lead + plain + tail.text + "\"]";
                expectSameAsBoost(text);
                if (::testing::Test::HasFatalFailure()) return;
                const auto value = json::tryParse(text);
                ASSERT_EQ(value.has_value(), tail.decoded.has_value()) << text;
                if (!value) continue;
                const std::string head = lead.empty() ? "" : "\t";
                EXPECT_EQ(value->at(0).get_string(), head + plain + *tail.decoded + plain) << text;
                EXPECT_EQ(value->at(1).get_string(), head + plain + *tail.decoded) << text;
            }
        }
    }
    // Strings of about one and two vectors, the stop just before, on and after each end.
    for (const std::size_t length : {31u, 32u, 33u, 63u, 64u, 65u}) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string raw(length, 'y');
            raw[at] = '"';
            std::string text = "\"" + raw + "\"";
            EXPECT_FALSE(json::tryParse(text).has_value()) << text;  // ends early, then extra text
            raw[at] = '\n';
            std::string escaped = raw;
            escaped.replace(at, 1, "\\n");
            text = "{\"" + escaped + "\":\"" + escaped + "\"}";
            const auto value = json::tryParse(text);
            ASSERT_TRUE(value.has_value()) << text;
            EXPECT_EQ(value->as_object().begin()->key(), raw);
            EXPECT_EQ(value->as_object().begin()->value().get_string(), raw);
        }
    }
}

// Documents past the parser's first buffers: long escaped strings and many pending values.
TEST_F(JsonParseTest, LargeDocumentsParseLikeBoost) {
    std::mt19937 random(5);
    const char* pieces[] = {"word ", "\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE2\x82\xAC", "\\/", "\\t"};
    std::string longText;
    while (longText.size() < 300000) longText += pieces[random() % std::size(pieces)];
    std::string document = "{\"long\":\"" + longText + "\",\"items\":[";
    for (int i = 0; i < 20000; ++i) {
        if (i) document += ',';
        document += "{\"i\":" + std::to_string(i) + ",\"d\":" + std::to_string(i) + ".5,\"s\":\"a\\nb" +
                    std::string(static_cast<std::size_t>(i % 40), 'x') + "\"}";
    }
    document += "]}";
    expectSameAsBoost(document);
    const auto value = json::parse(document);
    EXPECT_EQ(value.at("items").as_array().size(), 20000u);
    EXPECT_EQ(value.at("items").at(19999).at("s").as_string(), "a\nb" + std::string(39, 'x'));
}

}  // namespace
}  // namespace corvane
