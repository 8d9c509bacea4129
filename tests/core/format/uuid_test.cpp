/*
 * Checks Uuid parsing, formatting and random generation: parse accepts only the hyphenated
 * 36-character hex form in either case, upper and lower print it back, and random yields version 4
 * identifiers that differ across calls and across a fork. Each test gets a fresh TempHome fixture.
 */
#include "core/format/uuid.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

class UuidTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

TEST_F(UuidTest, ParseTable) {
    struct Case {
        const char* text;
        const char* upper;  // nullptr: refused
    };
    // Refused forms cover wrong length, missing or misplaced hyphens, a non-hex digit, braces,
    // surrounding spaces and a sign; mixed case parses and prints in upper case.
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"},
        {"123E4567-E89B-12D3-A456-426614174000", "123E4567-E89B-12D3-A456-426614174000"},
        {"aBcDeF01-2345-6789-abCD-ef0123456789", "ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},  // no version check
        {"", nullptr},
        {"123e4567e89b12d3a456426614174000", nullptr},
        {"123e4567-e89b-12d3-a456-42661417400", nullptr},
        {"123e4567-e89b-12d3-a456-4266141740000", nullptr},
        {"123e4567-e89b-12d3-a456_426614174000", nullptr},
        {"123e4567-e89b-12d3-a4564-26614174000", nullptr},
        {"g23e4567-e89b-12d3-a456-426614174000", nullptr},
        {"{123e4567-e89b-12d3-a456-426614174000}", nullptr},
        {" 123e4567-e89b-12d3-a456-42661417400", nullptr},
        {"123e4567-e89b-12d3-a456-42661417400 ", nullptr},
        {"+23e4567-e89b-12d3-a456-426614174000", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = Uuid::parse(c.text);
        if (!c.upper) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->upper(), c.upper);
    }
}

TEST_F(UuidTest, BytesAndCases) {
    const auto parsed = Uuid::parse("01234567-89ab-cdef-0123-456789ABCDEF");
    ASSERT_TRUE(parsed.has_value());
    // bytes holds the 16 values in text order, two hex digits each, so the first is 0x01 and the
    // last 0xEF; lower then parses back to an equal value.
    EXPECT_EQ(parsed->bytes[0], 0x01);
    EXPECT_EQ(parsed->bytes[15], 0xEF);
    EXPECT_EQ(parsed->lower(), "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(Uuid::parse(parsed->lower()), parsed);
}

TEST_F(UuidTest, RandomIsVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid uuid = Uuid::random();
        const std::string text = uuid.upper();
        // Index 14 is the version digit and index 19 holds the variant, which must be 8, 9, A or
        // B; all 64 draws must also differ.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(UuidTest, ForkedChildDrawsOtherIdentifiersThanItsParent) {
    Uuid::random();  // this thread now holds random bytes for the next ones
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child draws one identifier, writes its 36 characters to the pipe and leaves with _exit
    // so no test-framework teardown runs in the copy; its exit code reports whether the write was
    // whole.
    if (child == 0) {
        const auto text = Uuid::random().upper();
        const bool written = ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string fromChild(36, '\0');
    const auto got = ::read(pipeEnds[0], fromChild.data(), fromChild.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 36);
    // Had the child reused the parent's buffered bytes, its identifier would equal the parent's
    // next draw.
    EXPECT_NE(fromChild, Uuid::random().upper());
}

}  // namespace
}  // namespace corvane
