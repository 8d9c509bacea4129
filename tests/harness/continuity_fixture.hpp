/*
 * Gives each test a temporary home, a process runner and a continuity store rooted at the home's
 * "wayloft" folder. Tests build small committed git repositories with makeRepository, then read or
 * write a session's state.json and journal.jsonl directly through sessionFile. The store is built
 * from temp and runner, which are declared before it and so are already constructed.
 */
#pragma once
// A temporary home with a continuity store over it, and small git repositories to enter.
#include "harness/core/continuity/continuity_store.hpp"
#include "support/file_text.hpp"
#include "support/process_runner.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wayloft::testing {

namespace fs = std::filesystem;

class ContinuityFixture : public ::testing::Test {
protected:
    ContinuityFixture() : store(paths(), runner) {}

    WayloftPaths paths() const { return WayloftPaths(temp.root() / "wayloft"); }
    fs::path sessionFile(const Uuid& id, const std::string& name) const { return store.sessionDirectory(id) / name; }

    // A git work tree with one commit of the given files (relative path, text).
    fs::path makeRepository(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files = {{"README.md", "hi\n"}}) {
        fs::path repository = temp.root() / name;
        fs::create_directories(repository);
        git(repository, {"init", "-q", "-b", "main"});
        for (const auto& [path, text] : files) corvane::testing::writeRaw(repository / path, text);
        git(repository, {"add", "-A"});
        // The author identity is passed per command with -c, so the commit needs no git
        // configuration in the temporary home.
        git(repository, {"-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m", "init"});
        return resolvedPath(repository);
    }
    void git(const fs::path& repository, std::vector<std::string> arguments) {
        // Putting "-C" and the repository first makes git run in that tree whatever the test's
        // working directory is.
        arguments.insert(arguments.begin(), {"-C", repository.string()});
        auto result = corvane::testing::runProcess("/usr/bin/git", arguments);
        // A failure here ends only this helper, so makeRepository goes on to its next git call.
        ASSERT_EQ(result.status, 0) << result.err;
    }

    void writeState(const Uuid& id, const std::string& json) { corvane::testing::writeRaw(sessionFile(id, "state.json"), json); }
    boost::json::object savedState(const Uuid& id) const {
        return boost::json::parse(corvane::testing::readAll(sessionFile(id, "state.json"))).as_object();
    }
    std::vector<boost::json::object> journal(const Uuid& id) const {
        std::vector<boost::json::object> lines;
        // Each line is parsed as one JSON object, and a line that is not an object makes as_object
        // throw.
        for (const auto& line : corvane::testing::lines(corvane::testing::readAll(sessionFile(id, "journal.jsonl"))))
            lines.push_back(boost::json::parse(line).as_object());
        return lines;
    }

    corvane::testing::TempHome temp;
    ProcessRunner runner;
    WayloftContinuityStore store;
};

}  // namespace wayloft::testing
