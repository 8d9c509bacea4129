// `wlft orient` and `wlft instrumentation` through the built wlft on a real git repository.
#include "harness/core/uuid.hpp"
#include "json_output.hpp"
#include "repository_fixture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace wayloft {
namespace {

using corvane::testing::namesIn;
using corvane::testing::ProcessOptions;
using corvane::testing::ProcessResult;
using corvane::testing::runProcess;
using corvane::testing::TempHome;
namespace fs = std::filesystem;

// The prompt ends in a space and no newline, so a run that declines prints nothing after it.
const std::string kPrompt = "Existing files will not be replaced and no commit will be created. Proceed? [y/N] ";

class RepositoryCommandsTest : public ::testing::Test {
protected:
    // Runs wlft from inside the repository, so commands given no --repo, such as "orient deep" or
    // "instrumentation remove", act on it.
    ProcessResult wlft(const std::vector<std::string>& arguments, const std::string& input = "") {
        ProcessOptions options;
        options.input = input;
        options.workingDirectory = repository;
        return runProcess(WLFT_BINARY, arguments, options);
    }
    // Every path in the work tree outside ".git", so "nothing written" can be checked.
    std::vector<std::string> tree() const {
        std::vector<std::string> paths;
        for (auto it = fs::recursive_directory_iterator(repository); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                // Skips the contents of .git, and the continue that follows leaves .git itself out
                // as well, so git's own bookkeeping never changes the result.
                it.disable_recursion_pending();
                continue;
            }
            paths.push_back(fs::relative(it->path(), repository).string());
        }
        // Sorted so that two snapshots compare equal whatever order the directory iterator
        // returns.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    TempHome home;
    // Members are initialised in declaration order, so home must come first: repository and
    // orientations are both built from its root.
    fs::path repository = testing::makeRepository(home.root());
    // Receipts go here, under the temporary home and not in the work tree, so tree() alone cannot
    // show whether an orientation ran.
    fs::path orientations = home.root() / "wayloft" / ".wayloft" / "orientations";
};

TEST_F(RepositoryCommandsTest, OrientAsksFirstAndDeclinesQuietly) {
    const auto before = tree();
    const std::string question =
        "Standard Explore will create only missing Dizorezo artifacts in " + repository.string() + ".\n" + kPrompt;
    // Only a yes proceeds. End of input, an empty line, "yess" and "no" all decline, exit 0 and
    // print only the question.
    for (const char* input : {"n\n", "", "\n", "yess\n", "no\n"}) {
        SCOPED_TRACE(input);
        auto result = wlft({"orient", "--repo", repository.string()}, input);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, question);
        EXPECT_EQ(result.err, "");
    }
    // The positional mode, and the deep notice.
    auto deep = wlft({"orient", "deep"}, "n\n");
    EXPECT_EQ(deep.status, 0) << deep.err;
    EXPECT_EQ(deep.out, "Deep Expedition will create only missing Dizorezo artifacts in " + repository.string() +
                            ".\nDeep Expedition also installs deterministic ZAVAVAD and Waypoint indexing machinery.\n" +
                            kPrompt);
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists(orientations));

    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case failures[] = {
        {{"orient", "fast"}, "wlft: Orientation mode must be quick, standard, or deep\n"},
        {{"orient", "--mode", "Quick"}, "wlft: Orientation mode must be quick, standard, or deep\n"},
        {{"orient", "quick", "deep"}, "wlft: Unexpected argument 'deep'.\n"},
        {{"orient", "--force"}, "wlft: Unknown option '--force'.\n"},
        {{"orient", "--repo"}, "wlft: Missing value for --repo\n"},
    };
    for (const auto& c : failures) {
        // "y" is offered every time, so a usage error that reached the prompt would write files
        // and change the final tree() comparison.
        auto result = wlft(c.arguments, "y\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(tree(), before);
}

TEST_F(RepositoryCommandsTest, QuickReviewWritesNothing) {
    const auto before = tree();
    auto text = wlft({"orient", "quick"});
    EXPECT_EQ(text.status, 0) << text.err;
    const auto lines = corvane::testing::lines(text.out);
    // Exactly three lines. The second is checked only by its prefix, because the HEAD commit id
    // differs on every run.
    ASSERT_EQ(lines.size(), 3u) << text.out;
    EXPECT_EQ(lines[0], "Quick Review: " + repository.string());
    EXPECT_TRUE(lines[1].starts_with("Branch: main \u00B7 Worktree: clean \u00B7 HEAD: ")) << lines[1];
    // 0 because the fixture made its commit moments before.
    EXPECT_EQ(lines[2], "Days since latest commit: 0");

    // --mode wins over the positional word.
    auto report =
        testing::outputObject(wlft({"orient", "standard", "--mode", "quick", "--json", "--dir", repository.string()}));
    EXPECT_EQ(report.at("mode"), "quick");
    EXPECT_EQ(report.at("repository"), boost::json::value(repository.string()));
    EXPECT_EQ(report.at("dirty"), false);
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists(orientations));
}

TEST_F(RepositoryCommandsTest, StandardAndDeepOrientationWriteAReceipt) {
    // "YES\r\n" is accepted, so the answer is read without regard to case and with the trailing
    // carriage return dropped.
    auto standard = wlft({"orient", "--repo", repository.string()}, "YES\r\n");
    ASSERT_EQ(standard.status, 0) << standard.err;
    // The text printed after the prompt, that is, what the accepted run reports.
    const std::string created = standard.out.substr(standard.out.find(kPrompt) + kPrompt.size());
    EXPECT_TRUE(created.starts_with("Created ")) << created;
    // 9 is the length of "Receipt: " and 36 the length of a UUID written with hyphens; the id also
    // names the receipt's folder.
    const auto id = created.substr(created.find("Receipt: ") + 9, 36);
    // Parsing and re-printing must give the same text, so the id is printed in lower case.
    EXPECT_EQ(Uuid::parse(id)->lower(), id);
    EXPECT_TRUE(fs::exists(orientations / id / "receipt.json"));
    // substr(8) skips "Created ", and stoul stops at the space after the number.
    const std::size_t count = std::stoul(created.substr(8));
    EXPECT_GT(count, 0u);
    EXPECT_EQ(created, "Created " + std::to_string(count) + " Dizorezo artifact(s). Receipt: " + id + "\n");

    // Everything exists now: nothing more to create.
    auto again = wlft({"orient", "standard", "--yes"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("Created 0 Dizorezo artifact(s). Receipt: ")) << again.out;

    // Deep mode also installs and arms instrumentation, and the later status call confirms it
    // without --repo.
    auto deep = wlft({"orient", "deep", "--yes", "--json"});
    ASSERT_EQ(deep.status, 0) << deep.err;
    auto receipt = testing::outputObject(deep);
    EXPECT_EQ(receipt.at("mode"), "deep");
    EXPECT_EQ(receipt.at("instrumentation_state"), "installed_armed");
    EXPECT_TRUE(receipt.at("created_at").is_number());
    EXPECT_EQ(testing::outputObject(wlft({"instrumentation", "status"})).at("state"), "installed_armed");
}

TEST_F(RepositoryCommandsTest, InstrumentationInstallStatusRemove) {
    const std::string usage = "wlft: Usage: wlft instrumentation install|status|remove --repo <path> [--json]\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"instrumentation"}, std::vector<std::string>{"instrumentation", "arm"}}) {
        auto result = wlft(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, usage);
    }
    const std::string missing = "{\n  \"state\" : \"missing\"\n}\n";
    // Called directly, with no working directory, so --repo must name the repository.
    auto status = runProcess(WLFT_BINARY, {"instrumentation", "status", "--repo", repository.string()});
    EXPECT_EQ(status.status, 0) << status.err;
    // Status prints JSON even without --json.
    EXPECT_EQ(status.out, missing);

    // Nothing installed: nothing to remove.
    auto removed = wlft({"instrumentation", "remove"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, missing);

    auto installed = wlft({"instrumentation", "install", "--json"});
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "{\n  \"state\" : \"installed_armed\"\n}\n");
    // Installing writes this file into the repository's own work tree.
    EXPECT_TRUE(fs::exists(repository / "scripts/wayloft/instrumentation.json"));
    EXPECT_EQ(wlft({"instrumentation", "remove"}).out, missing);
    EXPECT_EQ(wlft({"instrumentation", "status", "--json"}).out, missing);
}

}  // namespace
}  // namespace wayloft
