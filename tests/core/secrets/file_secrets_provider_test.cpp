/*
 * Tests FileSecretsProvider, which keeps named secrets as one compact JSON object of strings in
 * secrets.json, with a lock file beside it. Reading a missing file returns nothing and creates
 * nothing. A write leaves the folder at 0700 and the files at 0600. Set and remove decode the
 * current file first, so a file that isn't an object of valid UTF-8 strings blocks writes as well
 * as reads, and any refused call leaves the file as it was. Writes are refused if they would grow
 * the file past maxFileBytes. Separate processes writing at once must keep every name.
 */
#include "core/secrets/file_secrets_provider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <fstream>

#include "core/platform/files.hpp"
#include "core/secrets/secrets_error.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

class FileSecretsProviderTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::filesystem::path directory = home.secretsDir();
    FileSecretsProvider store{directory};

    std::filesystem::path secretsFile() const { return directory / "secrets.json"; }
    void writeFile(const std::string& text) {
        std::filesystem::create_directories(directory);
        // Binary mode writes the bytes exactly as given, including the invalid byte one case
        // needs.
        std::ofstream(secretsFile(), std::ios::binary) << text;
    }
    std::string fileText() const { return testing::fileBytes(secretsFile()).value_or("<missing>"); }
    // A failed stat returns 07777, which no mode masked with 0777 can equal, so a missing path
    // fails every mode check.
    static unsigned modeOf(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 07777;
        return info.st_mode & 0777;
    }
};

TEST_F(FileSecretsProviderTest, RoundTripInAPrivateFile) {
    EXPECT_EQ(store.secretsFileURL(), secretsFile());
    EXPECT_EQ(store.get("ZAI_API_KEY"), std::nullopt);
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(std::filesystem::exists(directory));  // reading creates nothing

    store.set("ZAI_API_KEY", "z-key/with \"quotes\" and ünïcode");
    store.set("GROQ_API_KEY", "g");
    store.set("GROQ_API_KEY", "g2");
    EXPECT_EQ(store.get("ZAI_API_KEY"), "z-key/with \"quotes\" and ünïcode");
    EXPECT_TRUE(store.exists("GROQ_API_KEY"));
    EXPECT_EQ(store.get("GROQ_API_KEY"), "g2");
    auto names = store.list();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GROQ_API_KEY", "ZAI_API_KEY"}));
    // The compact form lets the removal below compare the whole file to one exact string.
    EXPECT_EQ(fileText().find('\n'), std::string::npos);  // compact

    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(secretsFile()), 0600u);
    EXPECT_EQ(modeOf(directory / "secrets.json.lock"), 0600u);

    store.remove("ZAI_API_KEY");
    EXPECT_EQ(fileText(), R"({"GROQ_API_KEY":"g2"})");
}

TEST_F(FileSecretsProviderTest, ModesHoldUnderAPermissiveUmask) {
    // Under umask 0 the store has to set the modes itself. The old mask is restored right after
    // the single write.
    const mode_t old = ::umask(0);
    store.set("ZAI_API_KEY", "k");
    ::umask(old);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(secretsFile()), 0600u);
}

TEST_F(FileSecretsProviderTest, DeletingFromAnEmptyStoreWritesAnEmptyObject) {
    store.remove("ZAI_API_KEY");
    EXPECT_EQ(fileText(), "{}");
    EXPECT_EQ(modeOf(secretsFile()), 0600u);
}

TEST_F(FileSecretsProviderTest, ContentsThatAreNotAnObjectOfTextAreRefusedAndKept) {
    // The cases cover: not JSON, truncated, not an object, a non-string or nested value, text
    // after the object, and invalid UTF-8. An empty file counts as corrupt, not as an empty store.
    for (const std::string& contents : std::vector<std::string>{"", "{\"ZAI_API_KEY\": \"abc", "[\"a\"]", "\"text\"", "null", "{\"ZAI_API_KEY\": 12}",
          "{\"A\": {\"nested\": \"x\"}}", "{\"A\": \"x\"} trailing", std::string("{\"A\": \"\xff\"}")}) {
        SCOPED_TRACE(contents);
        writeFile(contents);
        EXPECT_THROW(store.get("ZAI_API_KEY"), SecretsFileDecodingError);
        EXPECT_THROW(store.list(), SecretsFileDecodingError);
        EXPECT_THROW(store.set("ZAI_API_KEY", "new"), SecretsFileDecodingError);
        EXPECT_THROW(store.remove("ZAI_API_KEY"), SecretsFileDecodingError);
        EXPECT_EQ(fileText(), contents);
    }
}

TEST_F(FileSecretsProviderTest, DecodingErrorNeverShowsTheContents) {
    writeFile("{\"ZAI_API_KEY\": \"sk-very-secret-value\", \"B\": 1}");
    try {
        store.get("ZAI_API_KEY");
        FAIL() << "no error";
    } catch (const SecretsFileDecodingError& error) {
        // The secret sits in a field that decodes fine, and the other field's number is what
        // fails. Even so, the message must not quote the secret.
        EXPECT_EQ(std::string(error.what()).find("sk-very-secret"), std::string::npos);
    }
}

TEST_F(FileSecretsProviderTest, OversizedFileIsRefused) {
    writeFile("{\"A\":\"" + std::string(FileSecretsProvider::maxFileBytes, 'x') + "\"}");
    EXPECT_THROW(store.get("A"), SecretsFileDecodingError);
}

// The writer keeps the reader's cap: a write that would take the file past it is refused and
// the file left byte for byte; one that fills it exactly is written and reads back.
TEST_F(FileSecretsProviderTest, AWriteThatWouldPassTheReadCapIsRefusedAndChangesNothing) {
    constexpr std::size_t room = 100;
    // The 11-byte prefix plus the 2-byte suffix make 13 bytes around the filler, so before sits
    // exactly 100 bytes short of the cap.
    const std::string before = R"({"FILLER":")" + std::string(FileSecretsProvider::maxFileBytes - room - 13, 'f') + R"("})";
    ASSERT_EQ(before.size(), FileSecretsProvider::maxFileBytes - room);
    writeFile(before);
    // ,"NEXT":"<value>" adds 10 bytes and the value.
    const std::string fits(room - 10, 'n');
    try {
        // A 91-byte value grows the file by 101 bytes, one past the cap. The 90-byte value below
        // grows it by exactly 100.
        store.set("NEXT", fits + "n");
        ADD_FAILURE() << "the file grew past its cap";
    } catch (const SecretsError& error) {
        EXPECT_EQ(std::string(error.what()), "The secrets file " + secretsFile().string() + " would grow past " +
                                                 std::to_string(FileSecretsProvider::maxFileBytes) +
                                                 " bytes, more than can be read back; it was left unchanged.");
    }
    EXPECT_TRUE(testing::fileBytes(secretsFile()) == before) << "the refused write changed the file";

    store.set("NEXT", fits);
    EXPECT_EQ(std::filesystem::file_size(secretsFile()), FileSecretsProvider::maxFileBytes);
    // A new provider reading the file at full size shows that a file exactly at the cap is still
    // read.
    EXPECT_EQ(FileSecretsProvider(directory).get("NEXT"), fits);
}

TEST_F(FileSecretsProviderTest, SecretsFileThatIsAFolderOrAFifoIsAReadError) {
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a folder", [&] { std::filesystem::create_directories(secretsFile()); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(secretsFile().c_str(), 0600), 0); }},
    };
    std::filesystem::create_directories(directory);
    for (const auto& c : cases) {
        // Clears what the previous case made, since a folder and a FIFO can't share the path.
        std::filesystem::remove_all(secretsFile());
        c.make();
        try {
            store.get("ZAI_API_KEY");
            ADD_FAILURE() << c.kind << " read";
        } catch (const files::FileError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Could not read " + secretsFile().string() + ": it is " + c.kind + ", not a regular file.");
        }
        EXPECT_THROW(store.set("ZAI_API_KEY", "k"), files::FileError) << c.kind;
    }
}

TEST_F(FileSecretsProviderTest, FolderThatIsAFileReadsAsEmptyAndRefusesWrites) {
    std::filesystem::create_directories(directory.parent_path());
    std::ofstream(directory) << "not a folder";
    // A file where the folder belongs reads as an empty store, but writes and removes throw and
    // the stray file keeps its text.
    EXPECT_EQ(store.get("ZAI_API_KEY"), std::nullopt);
    EXPECT_TRUE(store.list().empty());
    EXPECT_THROW(store.set("ZAI_API_KEY", "k"), files::FileError);
    EXPECT_THROW(store.remove("ZAI_API_KEY"), files::FileError);
    EXPECT_EQ(testing::fileBytes(directory), "not a folder");
}

TEST_F(FileSecretsProviderTest, TextThatIsNotUtf8IsRefusedBeforeTouchingTheFile) {
    store.set("A", "a");
    try {
        // These two bytes are not valid UTF-8. The error kind is encodingFailed, and the file
        // keeps only A.
        store.set("B", std::string("\xc3\x28", 2));
        FAIL() << "accepted";
    } catch (const SecretsError& error) {
        EXPECT_EQ(error.kind(), SecretsError::Kind::encodingFailed);
    }
    EXPECT_EQ(fileText(), R"({"A":"a"})");
}

TEST_F(FileSecretsProviderTest, ReadOnlyFolderStillReadsButRefusesWrites) {
    // A folder of another owner is what makes it read-only for good; only root can set that up here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    store.set("ZAI_API_KEY", "z");
    ASSERT_EQ(::chmod(directory.c_str(), 0555), 0);
    // The folder stays someone else's: its mode cannot be changed back by the store.
    const int status = testing::runUnprivileged({home.root().string(), secretsFile().string()}, [&] {
        FileSecretsProvider child(directory);
        if (child.get("ZAI_API_KEY") != std::optional<std::string>("z")) return 10;
        if (child.list() != std::vector<std::string>{"ZAI_API_KEY"}) return 11;
        try {
            child.set("GROQ_API_KEY", "g");
            return 12;
        } catch (const files::FileError&) {
        }
        if (child.get("GROQ_API_KEY")) return 13;
        return 0;
    });
    EXPECT_EQ(status, 0);
    ::chmod(directory.c_str(), 0700);
    EXPECT_EQ(fileText(), R"({"ZAI_API_KEY":"z"})");
}

TEST_F(FileSecretsProviderTest, ConcurrentWritersInSeparateProcessesKeepEveryName) {
    constexpr int writers = 6;
    constexpr int rounds = 20;
    // Six processes write 20 distinct names each. Finding all 120 at the end means no process's
    // write dropped another's names.
    const auto statuses = testing::runInChildren(writers, [&](int i) {
        FileSecretsProvider child(directory);
        for (int round = 0; round < rounds; ++round)
            child.set("KEY_" + std::to_string(i) + "_" + std::to_string(round), "v" + std::to_string(i));
    });
    EXPECT_EQ(statuses, std::vector<int>(writers, 0));
    EXPECT_EQ(store.list().size(), static_cast<std::size_t>(writers * rounds));
}

}  // namespace
}  // namespace corvane
