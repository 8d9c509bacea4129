/*
 * Checks that the capture keeps at most capBytes of appended output and marks truncation only once
 * a byte is dropped. A disabled capture stores nothing at all.
 */
#include "core/engine/streamed_output_capture.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::StreamedOutputCapture;

TEST(StreamedOutputCapture, CapsAndMarksTruncation) {
    StreamedOutputCapture disabled(false, 10);
    disabled.append("abc");
    EXPECT_EQ(disabled.capturedOutput(), std::nullopt);
    EXPECT_FALSE(disabled.isTruncated());

    StreamedOutputCapture capture(true, 10);
    capture.append("");
    EXPECT_FALSE(capture.isTruncated());
    // Appending 6 + 6 bytes against a cap of 10 keeps the first 10 bytes, and every later append
    // is dropped.
    capture.append("aaaaaa");
    capture.append("bbbbbb");
    EXPECT_EQ(capture.data(), "aaaaaabbbb");
    EXPECT_TRUE(capture.isTruncated());
    capture.append("c");
    EXPECT_EQ(capture.data(), "aaaaaabbbb");

    StreamedOutputCapture exact(true, 4);
    exact.append("abcd");
    EXPECT_FALSE(exact.isTruncated());
    exact.append("e");
    EXPECT_TRUE(exact.isTruncated());
    EXPECT_EQ(exact.data(), "abcd");

    // A negative cap reads as 0, so the first byte already truncates. The output is still an empty
    // string rather than none.
    StreamedOutputCapture zero(true, -3);
    EXPECT_EQ(zero.capBytes(), 0);
    zero.append("x");
    EXPECT_TRUE(zero.isTruncated());
    EXPECT_EQ(zero.capturedOutput(), std::string());
}

}  // namespace
