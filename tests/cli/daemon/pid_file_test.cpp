/*
 * Tests the proxy's PID file. It is read back only when the recorded PID belongs to a live process
 * of the same user whose command line reads as corvane start or corvane serve; it is deleted when
 * the PID is stale, and kept when its text does not parse as a PID. Child forks real processes,
 * optionally as another user, and waits until their command line shows the new program; its
 * destructor kills and reaps them. PidFileTest builds a fake corvane inside a TempHome: a symlink
 * to /bin/sh that runs a script named start or serve. The same TempHome decides where the PID file
 * lives.
 */
#include "cli/daemon/pid_file.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/files.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A running process; killed and reaped when the test ends.
class Child {
public:
    // argv[0] is what the process calls itself; `program` is what runs.
    Child(const std::string& program, std::vector<std::string> argv, const fs::path& directory,
          std::optional<uid_t> user = std::nullopt) {
        pid_ = ::fork();
        // Runs in the forked child only: change directory, optionally set both group and user id
        // to the same number, then exec. Each failure exits at once with its own status, so a copy
        // of the test never carries on.
        if (pid_ == 0) {
            if (::chdir(directory.c_str()) != 0) ::_exit(70);
            if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(71);
            std::vector<char*> raw;
            // execv needs mutable char pointers and a null terminator. These pointers point into
            // this child's copy of argv, which stays alive until exec.
            for (auto& word : argv) raw.push_back(word.data());
            raw.push_back(nullptr);
            ::execv(program.c_str(), raw.data());
            ::_exit(72);
        }
        // Wait until the new program runs (its command line is the new one).
        for (int i = 0; i < 500; ++i) {
            // Polls up to 500 times at 10 ms, about 5 s, until /proc/<pid>/cmdline starts with
            // argv[0]. Before exec it still shows the test binary. If it never matches, the
            // constructor returns anyway.
            auto line = testing::fileBytes("/proc/" + std::to_string(pid_) + "/cmdline");
            if (line && line->find(argv[0]) == 0) break;
            ::usleep(10000);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // waitpid with WNOHANG returns 0 while the child runs. Once the child has exited this call
    // reaps it, and later calls also report false.
    bool alive() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

class PidFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A shell calling itself "corvane" that runs the script "start": "corvane start" as far
        // as anyone can tell from its command line. The sleeps it leaves behind when killed
        // must not hold the test's output open.
        fakeBin = home.root() / "bin";
        fs::create_directories(fakeBin);
        fs::create_symlink("/bin/sh", fakeBin / "corvane");
        std::ofstream(fakeBin / "start") << "sleep 60 >/dev/null 2>&1\n:\n";
        std::ofstream(fakeBin / "serve") << "sleep 60 >/dev/null 2>&1\n:\n";
        // Opens the home and bin folders to every user, so a child switched to another user can
        // chdir into fakeBin and run the script.
        fs::permissions(home.root(), fs::perms::all);
        fs::permissions(fakeBin, fs::perms::all);
    }

    void writeFile(const std::string& contents) {
        fs::create_directories(PidFile::pidFilePath().parent_path());
        std::ofstream(PidFile::pidFilePath(), std::ios::trunc) << contents;
    }

    testing::TempHome home;
    fs::path fakeBin;
};

TEST_F(PidFileTest, LiveProxyReadsAsItsPidEvenAmongWhitespace) {
    for (const char* word : {"start", "serve"}) {
        Child proxy((fakeBin / "corvane").string(), {(fakeBin / "corvane").string(), word}, fakeBin);
        // Blank lines and spaces around the number are ignored. The file stays because the PID is
        // a live proxy.
        writeFile("  \n\n " + std::to_string(proxy.pid()) + " \n\n");
        EXPECT_EQ(PidFile::read(), proxy.pid()) << word;
        EXPECT_TRUE(fs::exists(PidFile::pidFilePath()));
    }
}

TEST_F(PidFileTest, ForeignAndReusedPidsAreStaleAndNeverSignalled) {
    // Another program of this user, as a reused PID would be.
    Child sleeper("/bin/sleep", {"sleep", "60"}, fakeBin);
    writeFile(std::to_string(sleeper.pid()) + "\n");
    // A live process whose command line is not corvane start or serve counts as stale. read
    // removes the file, and the process keeps running.
    EXPECT_EQ(PidFile::read(), std::nullopt);
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    EXPECT_TRUE(sleeper.alive());

    // "corvane" with another second word.
    Child other((fakeBin / "corvane").string(), {(fakeBin / "corvane").string(), "-c", "sleep 60 >/dev/null 2>&1; :"}, fakeBin);
    // For a shell started with -c, the second word is "-c", so it too reads as foreign; here only
    // the process's survival is checked.
    writeFile(std::to_string(other.pid()) + "\n");
    EXPECT_EQ(PidFile::read(), std::nullopt);
    EXPECT_TRUE(other.alive());
}

TEST_F(PidFileTest, ProxyOfAnotherUserIsStale) {
    // Only root can switch a child to another user id.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    Child foreign((fakeBin / "corvane").string(), {(fakeBin / "corvane").string(), "start"}, fakeBin, 65534);
    ASSERT_TRUE(foreign.alive());
    writeFile(std::to_string(foreign.pid()) + "\n");
    EXPECT_EQ(PidFile::read(), std::nullopt);
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    EXPECT_TRUE(foreign.alive());
}

TEST_F(PidFileTest, ZeroNegativeOneAndDeadPidsAreRemoved) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // Zero, negatives, PID 1 with or without a plus sign, and a PID already reaped all parse as
    // numbers but name no live proxy, so read deletes the file.
    for (const std::string& text : {std::string("0"), std::string("-1"), std::string("-12345"), std::string("1"),
                                    std::string("+1"), std::to_string(dead)}) {
        writeFile(text + "\n");
        EXPECT_EQ(PidFile::read(), std::nullopt) << text;
        EXPECT_FALSE(fs::exists(PidFile::pidFilePath())) << text;
    }
}

TEST_F(PidFileTest, GarbageReadsAsNoneAndStays) {
    // Text that is not one in-range decimal integer is left on disk untouched. This includes
    // 4294967297, which overflows 32 bits, and a file one byte past maxFileBytes.
    for (const std::string& text : {std::string(""), std::string(" \n "), std::string("123abc"),
                                    std::string("4294967297"), std::string("--5"), std::string("12 34"),
                                    std::string("\xff\xfe"), std::string(PidFile::maxFileBytes + 1, '1')}) {
        writeFile(text);
        EXPECT_EQ(PidFile::read(), std::nullopt) << text;
        EXPECT_TRUE(fs::exists(PidFile::pidFilePath())) << text;
    }
}

TEST_F(PidFileTest, WriteCreatesTheFolderAndWritesThePidAndOneNewline) {
    fs::remove_all(home.configDir());
    // write recreates the whole config folder removed just above.
    PidFile::write(4242);
    EXPECT_EQ(PidFile::pidFilePath(), home.configDir() / "corvane.pid");
    EXPECT_EQ(testing::fileBytes(PidFile::pidFilePath()), "4242\n");
    PidFile::remove();
    EXPECT_FALSE(fs::exists(PidFile::pidFilePath()));
    PidFile::remove();  // a missing file is no error
}

TEST_F(PidFileTest, BlankOrRelativeConfigHomeCountsAsUnset) {
    // An XDG_CONFIG_HOME that is blank or relative falls back to home/.config under the test root.
    for (const char* value : {"", "   ", "relative/dir"}) {
        home.setEnv("XDG_CONFIG_HOME", std::string(value));
        EXPECT_EQ(PidFile::pidFilePath(), home.root() / "home" / ".config" / "corvane" / "corvane.pid") << value;
    }
}

TEST(PidFileParseTest, StrictDecimal) {
    // Only an optional sign followed by base-10 digits within the 32-bit signed range is accepted:
    // 2147483647 and -2147483648 fit, one past the top does not, and a bare sign or hex is
    // refused.
    EXPECT_EQ(PidFile::parseProcessID("+42"), 42);
    EXPECT_EQ(PidFile::parseProcessID("-42"), -42);
    EXPECT_EQ(PidFile::parseProcessID("2147483647"), 2147483647);
    EXPECT_EQ(PidFile::parseProcessID("2147483648"), std::nullopt);
    EXPECT_EQ(PidFile::parseProcessID("-2147483648"), -2147483648LL);
    EXPECT_EQ(PidFile::parseProcessID("+"), std::nullopt);
    EXPECT_EQ(PidFile::parseProcessID("0x10"), std::nullopt);
}

}  // namespace
}  // namespace corvane
