/*
 * Checks the store that keeps one selected provider and model route as compact JSON in
 * `fernhold-route.json`, next to an empty lock file in the configuration directory. `save` refuses
 * an invalid route with a `FernholdFileError`. `load` gives `nullopt` for a missing, damaged or
 * non-regular file. `loadOrSeed` writes its seed only when no file exists and never replaces one.
 * Writers in different processes take turns through an `flock` on the lock file.
 */
#include "core/records/fernhold_route_store.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

// The half second is kept so the test can show that `updatedAt` is encoded with its fraction.
const auto when = dates::fromSecondsSinceReferenceDate(795000000.5);

// Passes only if `body` throws a `FernholdFileError` with the given code. Any other exception type
// escapes the catch and fails the test.
void expectCode(const std::function<void()>& body, int code) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const FernholdFileError& error) {
        EXPECT_EQ(error.code(), code);
    }
}

class FernholdRouteStoreTest : public ::testing::Test {
protected:
    testing::TempHome home;
    // An explicit folder under the temporary root keeps these tests away from the default
    // directory.
    FernholdRouteStore store{home.root() / "cfg" / "corvane"};
};

// With `XDG_CONFIG_HOME` set by `TempHome` the default is `configDir()`. Once it is unset, the
// default falls back to `.config/corvane` under the home folder.
TEST_F(FernholdRouteStoreTest, DefaultDirectoryIsTheConfigurationFolder) {
    EXPECT_EQ(FernholdRouteStore::defaultDirectory(), home.configDir());
    home.setEnv("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(FernholdRouteStore::defaultDirectory(), home.root() / "home" / ".config" / "corvane");
    EXPECT_EQ(FernholdRouteStore(home.configDir()).selectionURL(), home.configDir() / "fernhold-route.json");
}

// The model's leading and trailing blanks survive the round trip, and its slash is escaped. Saving
// also leaves an empty lock file behind.
TEST_F(FernholdRouteStoreTest, SaveWritesCompactJsonThatLoadsBack) {
    const FernholdRoute route{"openrouter", "  anthropic/claude ", when};
    store.save(route);
    EXPECT_EQ(store.load(), route) << "the model keeps its blanks";
    const auto text = *testing::fileBytes(store.selectionURL());
    EXPECT_EQ(text, R"({"provider":"openrouter","model":"  anthropic\/claude ","updatedAt":795000000.5})");
    EXPECT_TRUE(std::filesystem::exists(store.lockURL()));
    EXPECT_EQ(*testing::fileBytes(store.lockURL()), "");
}

// Routes with an upper-case provider, a blank model or an empty provider are refused by both
// `save` and `loadOrSeed`. Neither call leaves a selection file.
TEST_F(FernholdRouteStoreTest, InvalidRoutesAreRefusedWith514AndNothingIsWritten) {
    for (const auto& route : {FernholdRoute{"OpenRouter", "m", when}, FernholdRoute{"openrouter", " \n\t", when},
                              FernholdRoute{"", "m", when}}) {
        expectCode([&] { store.save(route); }, FernholdFileError::fileWriteInvalidFileName);
        expectCode([&] { store.loadOrSeed(route); }, FernholdFileError::fileWriteInvalidFileName);
    }
    EXPECT_FALSE(std::filesystem::exists(store.selectionURL()));
}

// With no seed and no file, the call returns `nullopt` and creates only the lock file. A stored
// route beats any later seed.
TEST_F(FernholdRouteStoreTest, LoadOrSeedSeedsOnceAndNeverOverwritesADamagedFile) {
    EXPECT_EQ(store.loadOrSeed(std::nullopt), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(store.lockURL()));
    EXPECT_FALSE(std::filesystem::exists(store.selectionURL()));

    const FernholdRoute seed{"groq", "llama", when};
    EXPECT_EQ(store.loadOrSeed(seed), seed);
    const FernholdRoute other{"zai", "glm", when};
    EXPECT_EQ(store.loadOrSeed(other), seed) << "a stored route wins over the seed";

    // The damaged inputs are broken JSON, a missing `updatedAt`, a numeric provider and an empty
    // file. Each reads as `nullopt`, and the file bytes must stay exactly as written.
    for (const std::string damaged : {"{", R"({"provider":"groq","model":"x"})", R"({"provider":1,"model":"x","updatedAt":1})",
                                      ""}) {
        std::ofstream(store.selectionURL(), std::ios::trunc) << damaged;
        EXPECT_EQ(store.loadOrSeed(seed), std::nullopt);
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_EQ(testing::fileBytes(store.selectionURL()), damaged);
    }
    // A FIFO is answered at once, and left where it is.
    std::filesystem::remove(store.selectionURL());
    // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test.
    // The expected `nullopt` shows the store does not block on it.
    ASSERT_EQ(::mkfifo(store.selectionURL().c_str(), 0600), 0);
    EXPECT_EQ(store.loadOrSeed(seed), std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_fifo(store.selectionURL()));
}

// Key order does not matter and the unknown key `extra` is ignored.
TEST_F(FernholdRouteStoreTest, LoadIgnoresUnknownKeysAndMissingFiles) {
    EXPECT_EQ(store.load(), std::nullopt);
    std::filesystem::create_directories(store.directory());
    std::ofstream(store.selectionURL()) << R"({"updatedAt":0,"extra":true,"model":"m","provider":"groq"})";
    EXPECT_EQ(store.load(), (FernholdRoute{"groq", "m", dates::fromSecondsSinceReferenceDate(0)}));
}

// The parent holds the lock while a forked child calls `save`. For about 200 ms the parent checks
// that the child has not reported finishing and that the stored model is still "first". It then
// releases the lock and expects the child's route to win.
TEST_F(FernholdRouteStoreTest, SecondProcessWaitsForTheLockThenWrites) {
    store.save({"groq", "first", when});
    int fromChild[2];
    ASSERT_EQ(::pipe(fromChild), 0);
    // The parent holds the lock; the child must block in save until it is released.
    const int lockFd = ::open(store.lockURL().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Any exception becomes exit status 1. `_exit` ends the child without running the test
    // framework's exit handlers a second time.
    if (pid == 0) {
        ::close(fromChild[0]);
        ::write(fromChild[1], "s", 1);  // about to save
        int status = 0;
        try {
            FernholdRouteStore(store.directory()).save({"zai", "second", when});
        } catch (...) {
            status = 1;
        }
        ::write(fromChild[1], "d", 1);  // saved
        ::_exit(status);
    }
    ::close(fromChild[1]);
    char signal = 0;
    ASSERT_EQ(::read(fromChild[0], &signal, 1), 1);
    EXPECT_EQ(signal, 's');
    // While the lock is held the child cannot finish: "d" never arrives before the release.
    ::fcntl(fromChild[0], F_SETFL, O_NONBLOCK);
    for (int check = 0; check < 20; ++check) {
        ::usleep(10000);
        EXPECT_EQ(::read(fromChild[0], &signal, 1), -1) << "the child saved while the lock was held";
    }
    EXPECT_EQ(store.load()->model, "first");
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(store.load()->model, "second");
    ::close(fromChild[0]);
}

}  // namespace
}  // namespace corvane
