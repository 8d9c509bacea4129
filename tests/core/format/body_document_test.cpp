// A body document stands for the chain of writes and parses the steps used to make: whatever
// rewrites it records, the bytes it gives and what a step reads in between are those of
// writing and parsing the text again at every step.
#include "core/format/body_document.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

constexpr json::WriteOptions insertionOrder{false, false, true, true};
constexpr json::WriteOptions sorted{false, true, true, true};
// Shows integers and doubles apart ("2" against "2.0") and keeps the member order.
constexpr json::WriteOptions revealing{false, false, true, false};

const std::vector<std::string> bodies = {
    R"({"model":"m","messages":[{"role":"user","content":"a\/b"}]})",
    R"( { "z" : 1 , "a" : { "y" : [ { "d" : 1 , "c" : 2 } ] , "b" : 2.0 } } )",
    R"({"a":-0.0,"b":2.0,"c":1e2,"d":0.1,"e":1.5e300,"f":12345678901234567890,"g":-9223372036854775809,"h":1e21})",
    R"({"nested":{"zero":-0.0,"list":[-0.0,1.0,{"k":3.0}]}})",
    R"([{"b":1,"a":2},-0.0,4.0])",
};

// What the old steps did: write with each step's options and parse the text again.
std::string textChain(const std::string& body, const std::vector<json::WriteOptions>& steps) {
    std::string text = body;
    for (const auto& options : steps) text = json::write(json::parse(text), options);
    return text;
}

TEST(BodyDocument, RewritesGiveTheBytesOfWritingAndParsingAtEveryStep) {
    const std::vector<std::vector<json::WriteOptions>> chains = {
        {},
        {insertionOrder},
        {sorted},
        {insertionOrder, insertionOrder},
        {sorted, insertionOrder},
        {insertionOrder, sorted},
        {sorted, insertionOrder, insertionOrder},
    };
    for (const auto& body : bodies) {
        for (const auto& chain : chains) {
            BodyDocument document(body);
            ASSERT_TRUE(document.readable()) << body;
            for (std::size_t step = 0; step < chain.size(); ++step) {
                // A step reads what the text before it says: numbers as they read back, keys in its order.
                std::vector<json::WriteOptions> before(chain.begin(), chain.begin() + static_cast<long>(step));
                auto expectedRead = json::parse(textChain(body, before));
                auto read = json::write(document.view(), revealing);
                if (read.find("-0.0") == std::string::npos) {
                    EXPECT_EQ(read, json::write(expectedRead, revealing)) << body << " step " << step;
                }
                document.value();
                document.rewritten(chain[step]);
            }
            EXPECT_EQ(std::move(document).take(), textChain(body, chain)) << body << " chain of " << chain.size();
            // Steps that only look members up by name leave the sorting to the next one that
            // walks, changes or writes the document.
            BodyDocument byName(body);
            for (const auto& options : chain) {
                EXPECT_TRUE(byName.viewByName().is_structured());
                byName.rewritten(options);
            }
            EXPECT_EQ(std::move(byName).take(), textChain(body, chain)) << body << " looked up by name";
        }
    }
}

TEST(BodyDocument, CanonicalFormIsKnownWithoutWritingAfterARewrite) {
    for (const auto& body : bodies) {
        for (const auto& first : {insertionOrder, sorted}) {
            BodyDocument document(body);
            document.value();
            document.rewritten(first);
            const std::string current = textChain(body, {first});
            const std::string canonical = json::write(json::parse(current), sorted);
            auto changed = document.writeIfChanged(sorted);
            EXPECT_EQ(changed.has_value(), canonical != current) << body;
            if (changed) {
                EXPECT_EQ(*changed, canonical) << body;
                document.rewritten(sorted, std::move(*changed));
            }
            EXPECT_EQ(std::move(document).take(), canonical) << body;
        }
    }
    BodyDocument untouched(R"({"b":1, "a":2})");
    EXPECT_EQ(untouched.writeIfChanged(sorted), std::optional<std::string>(R"({"a":2,"b":1})"));
    BodyDocument canonical(R"({"a":2,"b":1})");
    EXPECT_EQ(canonical.writeIfChanged(sorted), std::nullopt);
}

TEST(BodyDocument, ABorrowedBodyIsCopiedOnlyWhenItLeavesUnchanged) {
    const std::string body = R"({ "b" : 1, "a" : [2.0] })";
    auto unchanged = BodyDocument::borrowing(body);
    EXPECT_EQ(unchanged.writeIfChanged(insertionOrder), std::optional<std::string>(R"({"b":1,"a":[2]})"));
    EXPECT_EQ(unchanged.text(), body);
    EXPECT_EQ(std::move(unchanged).take(), body);
    auto changed = BodyDocument::borrowing(body);
    changed.object()["c"] = 3;
    changed.rewritten(sorted);
    EXPECT_EQ(std::move(changed).take(), R"({"a":[2],"b":1,"c":3})");
    auto unreadable = BodyDocument::borrowing("[1,");
    EXPECT_FALSE(unreadable.readable());
    EXPECT_EQ(std::move(unreadable).take(), "[1,");
}

TEST(BodyDocument, UnreadableBodiesLeaveAsTheyCame) {
    for (const std::string body : {"", "not json", "\"text\"", "7", "{\"a\":", "{\"a\":1} x", "{\"a\":\"\xff\"}"}) {
        BodyDocument document(body);
        EXPECT_FALSE(document.readable()) << body;
        EXPECT_FALSE(document.isObject()) << body;
        EXPECT_EQ(std::move(document).take(), body);
    }
    // A value that a rewrite nests deeper than the parser takes reads as nothing, but is still written.
    boost::json::value deep = boost::json::array{};
    for (std::size_t level = 1; level < json::maxParseDepth + 1; ++level) deep = boost::json::array{std::move(deep)};
    auto document = BodyDocument::written(deep);
    EXPECT_FALSE(document.readable());
    EXPECT_EQ(std::move(document).take(), json::write(deep));
}

}  // namespace
}  // namespace corvane
