#pragma once
// Git repositories for the orientation and instrumentation tests, made with the system git
// in the test's own home.
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wayloft::testing {

inline const std::filesystem::path kSourceBundleParent =
    std::filesystem::path(WAYLOFT_TEST_DIR) / ".." / ".." / "src" / "harness" / "resources";

// Runs git in `directory` with a fixed identity; a failing call fails the test.
inline std::string git(const std::filesystem::path& directory, std::vector<std::string> arguments) {
    std::vector<std::string> full{"-c", "user.name=Tester", "-c", "user.email=tester@example.invalid",
                                  "-c", "init.defaultBranch=main", "-C", directory.string()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    auto result = corvane::testing::runProcess("/usr/bin/git", full);
    EXPECT_EQ(result.status, 0) << "git " << arguments.front() << ": " << result.err;
    return result.out;
}

// A fresh repository under `parent`, with one commit of "notes.txt" unless told otherwise.
inline std::filesystem::path makeRepository(const std::filesystem::path& parent, bool commit = true) {
    const auto repository = parent / "repo";
    std::filesystem::create_directories(repository);
    git(repository, {"init", "-q"});
    if (commit) {
        corvane::testing::writeRaw(repository / "notes.txt", "first\n");
        git(repository, {"add", "notes.txt"});
        git(repository, {"commit", "-q", "-m", "first"});
    }
    return std::filesystem::canonical(repository);
}

}  // namespace wayloft::testing
