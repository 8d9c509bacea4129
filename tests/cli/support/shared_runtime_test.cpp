/*
 * Tests SharedRuntime helpers: the version ordering used to refuse downgrades, the check of a
 * runtime's JSON capability answer, a file's SHA-256 digest, and atomic file replacement.
 */
#include "cli/support/shared_runtime.hpp"

#include <gtest/gtest.h>

#include "cli/support/command_failure.hpp"
#include "core/format/digest.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

TEST(SharedRuntime, NewerRefusesDowngradesOnly) {
    struct Case {
        const char* candidate;
        const char* reference;
        bool newer;
    };
    // newer is false only for an equal or older candidate. A longer version with the same prefix
    // is newer, a pre-release suffix makes either side newer, and parts compare as numbers, so
    // 1.10.0 is after 1.9.9. Unparsable text such as "1..21", "x" or "+1.21" counts as newer,
    // while an empty candidate is newer than neither an empty reference nor "1".
    const Case cases[] = {
        {"1.21.0", "1.20.0", true},   {"1.20.0", "1.21.0", false},  {"1.20.0", "1.20", true},
        {"1.20", "1.20.0", false},    {"1.20.0", "1.20.0", false},  {"1.20.0-beta", "1.20.0", true},
        {"1.20.0", "1.20.0-beta", true}, {"1.10.0", "1.9.9", true}, {"2", "1.99.99", true},
        {"1..21", "1.20.0", true},    {"x", "0", true},            {"+1.21", "1.20", true},
        {"", "", false},              {"", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharedRuntime::newer(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
    }
}

TEST(SharedRuntime, CompatibleNeedsFourPositiveIntegerContracts) {
    const std::string required = R"("route_control":1,"active_model_aliasing":1,"request_attribution":1)";
    struct Case {
        std::string answer;
        bool compatible;
    };
    // The answer must be a JSON object in which every member is a positive integer, with
    // route_control, active_model_aliasing, request_attribution and session_storage present. An
    // extra integer such as route_test and a trailing newline are fine. A zero, negative, string,
    // fraction or boolean value anywhere refuses it.
    const Case cases[] = {
        {"{" + required + R"(,"session_storage":2,"route_test":1})", true},
        {"{" + required + R"(,"session_storage":1})" + "\n", true},
        {"{" + required + "}", false},
        {"{" + required + R"(,"session_storage":0})", false},
        {"{" + required + R"(,"session_storage":-1})", false},
        {"{" + required + R"(,"session_storage":1,"other":"x"})", false},
        {"{" + required + R"(,"session_storage":1,"other":1.5})", false},
        {"{" + required + R"(,"session_storage":true})", false},
        {"[1]", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SharedRuntime::compatibleCapabilities(c.answer), c.compatible) << c.answer;
}

TEST(SharedRuntime, DigestsFilesAndReplacesAtomically) {
    testing::TempHome home;
    const auto file = home.root() / "blob";
    const std::string bytes(200000, 'z');
    testing::writeRaw(file, bytes);
    EXPECT_EQ(SharedRuntime::sha256(file), sha256Hex(bytes));
    // A missing file yields nullopt rather than throwing.
    EXPECT_EQ(SharedRuntime::sha256(home.root() / "missing"), std::nullopt);

    SharedRuntime::atomicReplace(file, home.root() / "moved");
    EXPECT_EQ(testing::readAll(home.root() / "moved"), bytes);
    try {
        SharedRuntime::atomicReplace(home.root() / "missing", home.root() / "moved");
        ADD_FAILURE();
    } catch (const ValidationError& error) {
        // A failed replace throws ValidationError naming the errno, 2 when the source is missing.
        EXPECT_STREQ(error.what(), "Atomic runtime activation failed: errno 2");
    }
}

}  // namespace
}  // namespace corvane::cli
