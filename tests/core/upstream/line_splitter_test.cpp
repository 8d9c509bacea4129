/*
 * Checks LineSplitter, which turns arbitrary byte chunks into whole lines that each end in a
 * single "\n". Table cases feed every chunk and then call finish to flush any unterminated tail. A
 * separate test covers the per-line byte limit given to the constructor.
 */
#include "core/upstream/line_splitter.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace corvane {
namespace {

using UpstreamClient::LineSplitter;

struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {
protected:
    testing::TempHome home;
};

TEST_P(LineSplitterTest, SplitsAcrossChunks) {
    const auto& c = GetParam();
    // The 1024-byte limit is far above any table line, so feed should never refuse here.
    LineSplitter splitter(1024);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) ASSERT_TRUE(splitter.feed(chunk, lines));
    splitter.finish(lines);
    EXPECT_EQ(lines, c.lines);
}

// CR, LF and CRLF each end one line, even when the CR and LF land in separate chunks. Blank lines
// are dropped. Invalid UTF-8 bytes become EF BF BD, while a valid multibyte character split
// between chunks is kept intact.
INSTANTIATE_TEST_SUITE_P(
    Table, LineSplitterTest,
    ::testing::Values(
        SplitCase{"lf", {"a\nb\n"}, {"a\n", "b\n"}},
        SplitCase{"crlfIsOneTerminator", {"a\r\nb\r\n"}, {"a\n", "b\n"}},
        SplitCase{"crAlone", {"a\rb\r"}, {"a\n", "b\n"}},
        SplitCase{"crlfSplitAcrossChunks", {"a\r", "\nb"}, {"a\n", "b\n"}},
        SplitCase{"crThenBlankLine", {"a\r", "\r\nb"}, {"a\n", "b\n"}},
        SplitCase{"blankLinesDropped", {"\n\n\r\n\ra\n\n\n"}, {"a\n"}},
        SplitCase{"lineAcrossManyChunks", {"da", "ta: ", "x", "\n"}, {"data: x\n"}},
        SplitCase{"finalLineWithoutTerminator", {"a\nlast"}, {"a\n", "last\n"}},
        SplitCase{"invalidUTF8Replaced", {"\xff" "a\xc3\n"}, {"\xEF\xBF\xBD" "a\xEF\xBF\xBD\n"}},
        SplitCase{"multibyteSplitAcrossChunks", {"\xC3", "\xA9\n"}, {"\xC3\xA9\n"}},
        SplitCase{"nothing", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An 8-byte line followed by its terminator is accepted at limit 8. Then 4 buffered bytes plus 5
// more make 9 unterminated bytes, and feed returns false.
TEST(LineSplitterLimit, RefusesALineOverTheLimit) {
    testing::TempHome home;
    LineSplitter splitter(8);
    std::vector<std::string> lines;
    EXPECT_TRUE(splitter.feed("12345678\n", lines));
    EXPECT_EQ(lines, std::vector<std::string>{"12345678\n"});
    EXPECT_TRUE(splitter.feed("1234", lines));
    EXPECT_FALSE(splitter.feed("56789", lines));
}

}  // namespace
}  // namespace corvane
