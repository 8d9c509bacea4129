/*
 * Exercises InputOutputLogStore against the files it leaves on disk. In that log each line is one
 * record, sealed with AES-256-GCM under a 32-byte key and then Base64-encoded. Each test gets a
 * fresh temporary home from the fixture and builds records with record(). It writes them through
 * one or more stores, then checks the raw lines, file modes and folder contents directly,
 * reopening lines with OpenSSL in openLine rather than through the store. The tests cover strict
 * and lenient reads, pruning of expired and damaged lines, writers whose keys differ, logs set
 * aside when no line opens, concurrent writers and memory use.
 */
#include "core/records/input_output_log_store.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format/base64.hpp"
#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process_identity.hpp"
#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using Code = InputOutputLogStoreError::Code;

// Two 32-byte keys of different bytes: key writes and reads the log under test, while otherKey
// stands for a key that cannot open those lines. Their length matches the AES-256 cipher that
// openLine uses.
const std::string key(32, '\x42');
const std::string otherKey(32, '\x17');

// Turns the ISO 8601 texts the tests use into time points; the parse result is dereferenced
// directly, so each text given here has to parse.
dates::TimePoint at(const char* text) { return *dates::parseIso8601(text); }

// Builds a record with a fresh random id. Without an expiry the record is kept until quit
// (deleteOnQuit true); with one, deleteOnQuit is false. The model also goes into the input body,
// so tests can tell records apart by model after a read.
InputOutputLogRecord record(const std::string& model, std::optional<dates::TimePoint> expires = std::nullopt,
                            std::optional<std::string> session = std::nullopt) {
    InputOutputLogRecord r;
    r.id = Uuid::random();
    r.timestamp = at("2026-03-01T12:00:00Z");
    r.source = "cli";
    r.sessionID = std::move(session);
    r.path = "/v1/messages";
    r.model = model;
    r.provider = "openrouter";
    r.retentionExpiresAt = expires;
    r.deleteOnQuit = !expires;
    r.input = InputOutputLogContent::utf8("{\"model\":\"" + model + "\"}");
    return r;
}

// Splits the file at line feeds as getline does: blank lines come back as empty strings, a final
// line without a line feed is still returned, and a file that cannot be opened gives an empty
// vector.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::vector<std::string> result;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Opens a line with OpenSSL directly, independent of the store's own reader.
std::optional<std::string> openLine(const std::string& line, const std::string& withKey) {
    // A decoded line is a 12-byte nonce, the ciphertext, then a 16-byte tag, so 28 bytes is the
    // least that can hold even an empty plaintext.
    const auto combined = base64::decode(line);
    if (!combined || combined->size() < 28) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(combined->data());
    // For a decoded line of 100 bytes, 72 bytes are ciphertext starting at offset 12, and the tag
    // is the last 16, starting at offset 84.
    const int cipherBytes = static_cast<int>(combined->size() - 28);
    std::string plain(static_cast<std::size_t>(cipherBytes), '\0');
    std::string tag = combined->substr(12 + static_cast<std::size_t>(cipherBytes));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0, last = 0;
    // The chain stops at the first call that fails. The tag must be set before
    // EVP_DecryptFinal_ex, which is where a wrong key or an altered byte shows up as failure. The
    // nonce is passed as the IV, relying on GCM's default 12-byte IV length.
    const bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                                       reinterpret_cast<const unsigned char*>(withKey.data()), bytes) == 1 &&
                    EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &written, bytes + 12,
                                      cipherBytes) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + written, &last) == 1;
    // Freed on both paths, before the result is looked at.
    EVP_CIPHER_CTX_free(context);
    if (!ok) return std::nullopt;
    return plain;
}

// home is declared before url, so the temporary home is already in place when defaultURL() is
// computed for url.
class InputOutputLogStoreTest : public ::testing::Test {
protected:
    testing::TempHome home;
    std::filesystem::path url = InputOutputLogStore::defaultURL();
};

// The default path sits under the data directory and does not move when XDG_CONFIG_HOME is set
// afterwards.
TEST_F(InputOutputLogStoreTest, DefaultLocationIsApplicationSupportNeverXdgConfigHome) {
    EXPECT_EQ(url, home.dataDir() / "Corvane" / "input-output-logging" / "records.jsonl.enc");
    home.setEnv("XDG_CONFIG_HOME", (home.root() / "elsewhere").string());
    EXPECT_EQ(InputOutputLogStore::defaultURL(), url);
}

TEST_F(InputOutputLogStoreTest, FirstAppendCreatesOnePrivateLineThatDecryptsToTheRecordJson) {
    InputOutputLogStore store(url, key);
    // On a store whose file does not exist yet, reading, pruning and resetting all succeed and
    // leave no file behind.
    EXPECT_TRUE(store.readRecords().empty());
    store.pruneExpired(at("2026-03-01T12:00:00Z"), false);
    store.reset();
    EXPECT_FALSE(std::filesystem::exists(url));

    const auto first = record("a", at("2026-03-02T12:00:00Z"));
    store.append(first);
    // The raw bytes are checked apart from lines(), since getline would hide whether the last line
    // ends in a line feed.
    const auto text = *testing::fileBytes(url);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto written = lines(url);
    ASSERT_EQ(written.size(), 1u);
    // Opening with OpenSSL directly shows the line is the record's encoded JSON without the
    // store's reader. The failure under otherKey shows the tag ties the line to its key.
    EXPECT_EQ(openLine(written[0], key), first.encoded());
    EXPECT_FALSE(openLine(written[0], otherKey));
    // Log and lock file are owner read/write only; the folder is owner-only with search.
    EXPECT_EQ(testing::fileMode(url), 0600u);
    EXPECT_EQ(testing::fileMode(url.parent_path()), 0700u);
    EXPECT_EQ(testing::fileMode(store.lockURL()), 0600u);
    EXPECT_EQ(store.readRecords(), std::vector{first});
}

TEST_F(InputOutputLogStoreTest, SameRecordTwiceGivesTwoDifferentLinesOfEqualRecords) {
    InputOutputLogStore store(url, key);
    const auto r = record("a");
    store.append(r);
    store.append(r);
    const auto written = lines(url);
    ASSERT_EQ(written.size(), 2u);
    // A new nonce per append makes an identical record seal to a different line, yet both lines
    // read back as the same record.
    EXPECT_NE(written[0], written[1]);
    EXPECT_EQ(store.readRecords(), (std::vector{r, r}));
}

TEST_F(InputOutputLogStoreTest, WidenedModeIsNarrowedByAppendAndRewrite) {
    InputOutputLogStore store(url, key);
    store.append(record("a"));
    ::chmod(url.c_str(), 0644);
    // The modes are widened outside the store; the next append puts the file back to 0600, and a
    // rewrite does the same.
    store.append(record("b"));
    EXPECT_EQ(testing::fileMode(url), 0600u);
    ::chmod(url.c_str(), 0666);
    store.rewrite(store.readRecords());
    EXPECT_EQ(testing::fileMode(url), 0600u);
}

TEST_F(InputOutputLogStoreTest, BlankLinesAndAMissingFinalLineFeedChangeNothing) {
    InputOutputLogStore store(url, key);
    const auto a = record("a"), b = record("b");
    store.append(a);
    store.append(b);
    const auto written = lines(url);
    // Rewrites the file with a leading blank line, a blank line between the records and no line
    // feed after the last one.
    files::writeAtomically(url, "\n" + written[0] + "\n\n" + written[1]);
    EXPECT_EQ(store.readRecords(), (std::vector{a, b}));
    EXPECT_EQ(store.readDecodableRecords(), (std::vector{a, b}));
}

// Lines that cannot be parsed, or of this key but cut short or altered, are dropped by a prune; a
// whole line sealed with another key is a record this key cannot read, and stays.
TEST_F(InputOutputLogStoreTest, BadLinesFailStrictReadsAndAreSkippedByLenientReadsAndPrunedOnlyWhenUnparsable) {
    // foreign shares the log but seals with otherKey; its line becomes sealedElsewhere.
    InputOutputLogStore store(url, key);
    InputOutputLogStore foreign(url, otherKey);
    const auto expires = at("2026-03-05T00:00:00Z");
    const auto a = record("a", expires), b = record("b", expires), c = record("c", expires);
    store.append(a);
    store.append(b);
    const auto good = lines(url);
    foreign.append(record("x", expires));
    const auto sealedElsewhere = lines(url).back();

    // strictFailure checks which exception readRecords raises for badLine. keptByPrune says
    // whether the prune leaves that line and counts it as foreign rather than damaged.
    struct Case {
        const char* name;
        std::string badLine;
        std::function<void()> strictFailure;
        bool keptByPrune;
    };
    // A line that fails to parse surfaces as an InputOutputLogStoreError with code corruptLine,
    // distinct from a line that decodes but does not open.
    auto expectCorrupt = [&] {
        try {
            store.readRecords();
            ADD_FAILURE() << "read succeeded";
        } catch (const InputOutputLogStoreError& error) {
            EXPECT_EQ(error.code(), Code::corruptLine);
        }
    };
    auto expectDecryptionFailure = [&] { EXPECT_THROW(store.readRecords(), InputOutputLogDecryptionError); };
    // Altered in its tag, a line still begins as a record of this key; altered in its nonce it
    // reads as one of another key.
    std::string tampered = good[0];
    // The sixth character from the end encodes bytes of the tag, the last 16 of the decoded line;
    // swapping between A and B keeps the text valid Base64.
    tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
    std::string newNonce = good[0];
    // The third character encodes bits of the first nonce bytes, so the tag check fails just as it
    // does under another key, and the prune cannot tell the two apart.
    newNonce[2] = newNonce[2] == 'A' ? 'B' : 'A';
    // A decoded line of 20 bytes is under the 28 needed for nonce and tag: strict reads report it
    // as a decryption failure, yet the prune drops it like an unparsable line.
    const std::vector<Case> cases = {
        {"not Base64", "this is not base64!", expectCorrupt, false},
        {"carriage return", good[0] + "\r", expectCorrupt, false},
        {"truncated mid-line", good[0].substr(0, good[0].size() - 3), expectCorrupt, false},
        {"too short", base64::encode(std::string(20, 'x')), expectDecryptionFailure, false},
        {"tampered", tampered, expectDecryptionFailure, false},
        {"tampered nonce", newNonce, expectDecryptionFailure, true},
        {"other key", sealedElsewhere, expectDecryptionFailure, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts from an empty log, so the bad line always sits at index 1, between a
        // and b.
        store.reset();
        store.append(a);
        std::ofstream(url, std::ios::app) << testCase.badLine << "\n";
        store.append(b);
        store.append(c);
        testCase.strictFailure();
        EXPECT_EQ(store.readDecodableRecords(), (std::vector{a, b, c}));
        const auto before = lines(url);
        // The prune time lies before every record's expiry, so any line it removes is the bad one.
        const auto pruned = store.pruneExpired(at("2026-03-01T00:00:00Z"), false);
        EXPECT_EQ(store.readDecodableRecords(), (std::vector{a, b, c}));
        if (testCase.keptByPrune) {
            EXPECT_EQ(pruned.foreignLines, 1u);
            EXPECT_EQ(lines(url), before);
            EXPECT_EQ(lines(url).at(1), testCase.badLine);
        } else {
            // Dropping the line leaves exactly a, b and c, which a strict read then accepts.
            EXPECT_EQ(pruned.damagedLines, 1u);
            EXPECT_EQ(lines(url).size(), 3u);
            EXPECT_EQ(store.readRecords(), (std::vector{a, b, c}));
        }
    }
}

TEST_F(InputOutputLogStoreTest, WrongKeyLengthFailsWritesAndStrictReadsButLeavesTheFile) {
    // A 16-byte key is half the length AES-256 needs.
    InputOutputLogStore shortKey(url, std::string(16, 'k'));
    try {
        shortKey.append(record("a"));
        ADD_FAILURE() << "append succeeded";
    } catch (const InputOutputLogStoreError& error) {
        EXPECT_EQ(error.code(), Code::invalidEncryptionKey);
    }
    // The key check happens before the file or its folder is created.
    EXPECT_FALSE(std::filesystem::exists(url));
    files::createPrivateDirectories(url.parent_path());
    files::writeAtomically(url, "");
    // An empty file has no line to open, so even this key reads it without error.
    EXPECT_TRUE(shortKey.readRecords().empty());

    InputOutputLogStore(url, key).append(record("a"));
    const auto before = testing::fileBytes(url);
    // Once a line exists, the strict read and the rewrite throw and the lenient read returns
    // nothing. The file's bytes stay as they were.
    EXPECT_THROW(shortKey.readRecords(), InputOutputLogStoreError);
    EXPECT_TRUE(shortKey.readDecodableRecords().empty());
    EXPECT_THROW(shortKey.rewrite({record("b")}), InputOutputLogStoreError);
    EXPECT_EQ(testing::fileBytes(url), before);
}

TEST_F(InputOutputLogStoreTest, PruneRemovesWhatExpiresAtNowAndUntilQuitOnlyWhenAsked) {
    InputOutputLogStore store(url, key);
    const auto now = at("2026-03-01T13:00:00Z");
    const auto expiresNow = record("now", now);
    const auto expiresLater = record("later", now + std::chrono::seconds(1));
    const auto untilQuit = record("quit");
    // expiresNow expires exactly at now, expiresLater one second after, and untilQuit has no
    // expiry.
    for (const auto& r : {expiresNow, expiresLater, untilQuit}) store.append(r);
    store.pruneExpired(now, false);
    // An expiry equal to now counts as expired; until-quit records stay while the second argument
    // is false.
    EXPECT_EQ(store.readRecords(), (std::vector{expiresLater, untilQuit}));
    store.pruneExpired(now, true);
    EXPECT_EQ(store.readRecords(), (std::vector{expiresLater}));
    // Five seconds on, the last record expires too.
    store.pruneExpired(now + std::chrono::seconds(5), false);
    EXPECT_FALSE(std::filesystem::exists(url)) << "an empty result removes the file";
}

TEST_F(InputOutputLogStoreTest, SessionFilterIgnoresCaseAndStillChecksEveryLine) {
    InputOutputLogStore store(url, key);
    const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const auto mine = record("mine", std::nullopt, session);
    store.append(mine);
    store.append(record("other", std::nullopt, "aaaaaaaa-d9cb-469f-a165-70867728950e"));
    store.append(record("none"));
    // The session given in upper case matches the one stored in lower case; the record of another
    // session and the one with no session are left out.
    EXPECT_EQ(store.readRecords("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::vector{mine});
    std::ofstream(url, std::ios::app) << "garbage\n";
    // The garbage line matches no session, yet the filtered strict read still rejects it, so
    // filtering does not excuse a line from being checked.
    EXPECT_THROW(store.readRecords(session), InputOutputLogStoreError);
}

TEST_F(InputOutputLogStoreTest, RewriteReplacesTheFileAndEmptyDeletesIt) {
    InputOutputLogStore store(url, key);
    store.append(record("a"));
    store.append(record("b"));
    const auto only = record("only");
    store.rewrite({only});
    EXPECT_EQ(lines(url).size(), 1u);
    EXPECT_EQ(store.readRecords(), std::vector{only});
    store.rewrite({});
    EXPECT_FALSE(std::filesystem::exists(url));
    // Deleting the log leaves its folder in place.
    EXPECT_TRUE(std::filesystem::exists(url.parent_path()));
}

TEST_F(InputOutputLogStoreTest, RecordsPathThatIsALinkIsRefusedAndItsTargetUntouched) {
    const auto target = home.root() / "target.txt";
    std::ofstream(target) << "precious\n";
    files::createPrivateDirectories(url.parent_path());
    // The log path is a symlink to a file outside the folder.
    std::filesystem::create_symlink(target, url);
    InputOutputLogStore store(url, key);
    // Append, strict read and prune each refuse the link with a FileError, and the target's text
    // is unchanged.
    EXPECT_THROW(store.append(record("a")), files::FileError);
    EXPECT_THROW(store.readRecords(), files::FileError);
    EXPECT_THROW(store.pruneExpired(at("2026-03-01T00:00:00Z"), false), files::FileError);
    EXPECT_EQ(testing::fileBytes(target), "precious\n");
    // reset removes the link itself, not the file it points to.
    store.reset();
    EXPECT_FALSE(std::filesystem::is_symlink(url));
    EXPECT_EQ(testing::fileBytes(target), "precious\n");
}

TEST_F(InputOutputLogStoreTest, ExternalFolderIsUsedOnlyWhenUsable) {
    const auto external = home.root() / "external";
    std::filesystem::create_directories(external);
    const auto regularFile = home.root() / "file";
    std::ofstream(regularFile) << "x";
    // Builds preferences from the external switch and an optional folder path.
    auto preferences = [](bool enabled, std::optional<std::string> path) {
        InputOutputLoggingPreferences p;
        p.externalStorageEnabled = enabled;
        p.externalStoragePath = std::move(path);
        return p;
    };
    // expectedURL is where the log resolves to; reachable is what the reachability check reports
    // for the same preferences.
    struct Case {
        const char* name;
        InputOutputLoggingPreferences preferences;
        std::filesystem::path expectedURL;
        bool reachable;
    };
    // A missing folder or a regular file falls back to the default path and reports unreachable.
    // An empty, absent, switched-off, tilde-prefixed or relative path also falls back but reports
    // reachable.
    const std::vector<Case> cases = {
        {"usable folder", preferences(true, external.string()), external / "records.jsonl.enc", true},
        {"link to a folder", preferences(true, (home.root() / "link").string()), home.root() / "link" / "records.jsonl.enc", true},
        {"missing folder", preferences(true, (home.root() / "missing").string()), url, false},
        {"regular file", preferences(true, regularFile.string()), url, false},
        {"empty path", preferences(true, ""), url, true},
        {"no path", preferences(true, std::nullopt), url, true},
        {"switched off", preferences(false, external.string()), url, true},
        {"tilde not expanded", preferences(true, "~/external"), url, true},
        {"relative counts as unset", preferences(true, "external"), url, true},
    };
    // The link is created after the cases are built but before any is checked. A directory link
    // counts as a usable folder and stays unresolved in the path.
    std::filesystem::create_directory_symlink(external, home.root() / "link");
    for (const auto& c : cases) {
        EXPECT_EQ(InputOutputLogStore::resolvedURL(c.preferences), c.expectedURL) << c.name;
        EXPECT_EQ(InputOutputLogStore::isExternalStorageOverrideReachable(c.preferences), c.reachable) << c.name;
    }
    InputOutputLogStore store(InputOutputLogStore::resolvedURL(cases[0].preferences), key);
    store.append(record("a"));
    EXPECT_TRUE(std::filesystem::exists(external / "records.jsonl.enc"));
    // In an external folder the log sits directly inside it, with no input-output-logging
    // subfolder.
    EXPECT_FALSE(std::filesystem::exists(external / "input-output-logging"));
}

TEST_F(InputOutputLogStoreTest, TwoProcessesAppendingAtOnceKeepEveryRecord) {
    constexpr int perProcess = 150;
    const auto statuses = testing::runInChildren(2, [&](int child) {
        InputOutputLogStore store(url, key);
        for (int index = 0; index < perProcess; ++index) {
            auto r = record("p" + std::to_string(child) + "-" + std::to_string(index));
            // Large bodies make interleaved partial writes likely if they could happen.
            r.output = InputOutputLogContent::utf8(std::string(20000 + index, 'o'));
            store.append(r);
            // Indexes 25, 75 and 125 also prune. The records have no expiry and quit records are
            // kept here, so these prunes remove nothing and only contend with the other child's
            // appends.
            if (index % 50 == 25) store.pruneExpired(at("2026-03-01T00:00:00Z"), false);
        }
    });
    EXPECT_EQ(statuses, std::vector<int>(2, 0));
    const auto records = InputOutputLogStore(url, key).readRecords();
    // 300 records with 300 distinct models means no append was lost, duplicated or merged into
    // another.
    ASSERT_EQ(records.size(), 2u * perProcess);
    std::set<std::string> models;
    for (const auto& r : records) models.insert(r.model);
    EXPECT_EQ(models.size(), 2u * perProcess);
}


TEST_F(InputOutputLogStoreTest, ReadersSkipAndCountDamagedLinesAndRewriteNothing) {
    InputOutputLogStore store(url, key);
    // Sessions S and s differ only in case; the filter s below matches all three records.
    const auto a = record("a", std::nullopt, "S"), b = record("b", std::nullopt, "s"), c = record("c", std::nullopt, "S");
    store.append(a);
    store.append(b);
    const auto good = lines(url);
    // The other key's line also carries session S, so only the key check can keep it out.
    InputOutputLogStore(url, otherKey).append(record("x", std::nullopt, "S"));
    const auto sealedElsewhere = lines(url).back();

    struct Case {
        const char* name;
        std::string damage;  // written between b and c, with its own line feed
        std::size_t damaged;
        std::size_t foreign = 0;
    };
    // The huge cases are 3 MiB. 3145728 A characters are a multiple of four, so valid Base64 that
    // decodes but does not open: foreign. One trailing ! makes the line unparsable: damaged. Two
    // damaged is a line of %%% followed by good[1] without its first seven characters.
    const std::vector<Case> cases = {
        {"cut off", good[0].substr(0, good[0].size() / 2), 1},
        {"cut off, next record glued on", good[0].substr(0, 101) + good[1], 1},
        {"not Base64", "not base64 at all!", 1},
        {"empty lines", "\n\n", 0},
        {"huge, not Base64", std::string(3 * 1024 * 1024, 'A') + "!", 1},
        {"huge, well-formed", std::string(3 * 1024 * 1024, 'A'), 0, 1},
        {"other key", sealedElsewhere, 0, 1},
        {"two damaged", "%%%\n" + good[1].substr(7), 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        store.reset();
        store.append(a);
        store.append(b);
        std::ofstream(url, std::ios::app) << testCase.damage << "\n";
        store.append(c);
        // fileBytes gets a 64 MiB limit so the huge cases are read whole.
        const auto bytes = testing::fileBytes(url, std::size_t{64} << 20);
        const auto read = store.readRecordsSkippingDamaged({.sessionID = "s"});
        // The glued copy of b in one case is not recovered as a record; only a, b and c come back.
        EXPECT_EQ(read.records, (std::vector{a, b, c}));
        EXPECT_EQ(read.damagedLines, testCase.damaged);
        EXPECT_EQ(read.foreignLines, testCase.foreign);
        EXPECT_FALSE(read.unreadable());
        EXPECT_EQ(testing::fileBytes(url, std::size_t{64} << 20), bytes) << "readers rewrite nothing";
    }
    // A wrong-length key makes this reader throw rather than report every line as foreign.
    EXPECT_THROW(InputOutputLogStore(url, std::string(16, 'k')).readRecordsSkippingDamaged({.sessionID = "s"}),
                 InputOutputLogStoreError);
}

TEST_F(InputOutputLogStoreTest, AnAppendAfterAnUnterminatedLineStartsANewLine) {
    InputOutputLogStore store(url, key);
    const auto a = record("a"), b = record("b");
    store.append(a);
    const auto whole = lines(url).front();
    // A writer killed part-way through its line.
    std::ofstream(url, std::ios::app) << whole.substr(0, 40);
    // The file does not end in a line feed, so the append first starts a new line and b is not
    // glued to the fragment.
    store.append(b);
    const auto written = lines(url);
    ASSERT_EQ(written.size(), 3u);
    // The fragment stays as its own damaged line, which the lenient reader skips.
    EXPECT_EQ(written[1], whole.substr(0, 40));
    EXPECT_TRUE(openLine(written[2], key)) << "the new record has a line of its own";
    EXPECT_EQ(store.readDecodableRecords(), (std::vector{a, b}));
}

TEST_F(InputOutputLogStoreTest, AppendsMadeWhileAPruneWorksAreKept) {
    const auto expired = at("2026-03-01T00:00:00Z");
    const auto kept = at("2026-04-01T00:00:00Z");
    {
        InputOutputLogStore store(url, key);
        // Odd indexes are kept and even ones expire at the prune below, so 300 old records
        // survive.
        for (int index = 0; index < 600; ++index) store.append(record("old-" + std::to_string(index), index % 2 ? kept : expired));
    }
    std::atomic<bool> pruned{false};
    // The prune runs on its own thread with its own store while this thread appends through
    // another.
    std::thread pruner([&] {
        InputOutputLogStore(url, key).pruneExpired(at("2026-03-15T00:00:00Z"), false);
        pruned = true;
    });
    InputOutputLogStore appender(url, key);
    std::vector<InputOutputLogRecord> appended;
    // do-while makes at least one append, and appending goes on until the prune has returned, so
    // appends overlap the prune's work.
    do {
        appended.push_back(record("new-" + std::to_string(appended.size()), kept));
        appender.append(appended.back());
    } while (!pruned);
    pruner.join();

    const auto read = InputOutputLogStore(url, key).readRecords();
    std::set<std::string> models;
    for (const auto& r : read) models.insert(r.model);
    // Each record appended during the prune survives, along with the 300 kept old ones.
    EXPECT_EQ(read.size(), 300u + appended.size());
    for (const auto& r : appended) EXPECT_TRUE(models.contains(r.model)) << r.model;
    EXPECT_FALSE(models.contains("old-0")) << "expired records go";
    EXPECT_TRUE(models.contains("old-1"));
}

// Temporary files of the log's own name that no running prune holds were left by a process
// that ended in the middle of one: a prune removes them first, under the lock.
TEST_F(InputOutputLogStoreTest, APruneRemovesStaleTemporaryFilesButNotOneARunningPruneHolds) {
    InputOutputLogStore store(url, key);
    store.append(record("kept", at("2026-04-01T00:00:00Z")));
    const auto folder = url.parent_path();
    // The log's temporary-file form: a leading dot, the log's name, .tmp- and a six-character
    // suffix; held has the same form.
    const auto stale = folder / ".records.jsonl.enc.tmp-Ab12Cd";
    const auto held = folder / ".records.jsonl.enc.tmp-Zz98Yy";
    // A longer suffix, another base name or a name of no temporary form must be left alone.
    const std::vector<std::filesystem::path> others = {folder / ".records.jsonl.enc.tmp-longer1", folder / "notes.txt",
                                                       folder / ".settings.json.tmp-Ab12Cd"};
    for (const auto& path : others) testing::writeRaw(path, "theirs");
    // The stale file holds a real log line, which the later read does not count.
    testing::writeRaw(stale, lines(url).front() + "\n");
    testing::writeRaw(held, "a prune at work\n");
    // An exclusive flock on held stands for a prune still at work, so the prune leaves that file.
    const files::Descriptor holder(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    store.pruneExpired(at("2026-03-15T00:00:00Z"), false);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(held));
    for (const auto& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(store.readRecords().size(), 1u);
}

// A prune asked to stop (the process is leaving) leaves the log as it was and no copy of it.
TEST_F(InputOutputLogStoreTest, AStoppedPruneLeavesTheLogAsItWasAndNoTemporaryFile) {
    InputOutputLogStore store(url, key);
    for (int index = 0; index < 40; ++index)
        store.append(record("r" + std::to_string(index), at(index % 2 ? "2026-04-01T00:00:00Z" : "2026-03-01T00:00:00Z")));
    const auto before = testing::fileBytes(url);
    std::stop_source stop;
    // Stop is requested before the call, so the prune gives up without touching the log.
    stop.request_stop();
    const auto pruned = store.pruneExpired(at("2026-03-15T00:00:00Z"), false, stop.get_token());
    EXPECT_TRUE(pruned.cancelled);
    EXPECT_EQ(pruned.removedRecords, 0u);
    EXPECT_EQ(testing::fileBytes(url), before);
    // Only the log and its lock file remain: no temporary copy is left behind.
    EXPECT_EQ(testing::namesIn(url.parent_path()), (std::vector<std::string>{"records.jsonl.enc", "records.jsonl.lock"}));
}

// The prune streams the file: what it holds at once is bounded by the longest line, not by the
// size of the log (the reader that keeps one session's records likewise).
TEST_F(InputOutputLogStoreTest, PruneAndReadsHoldOneLineAtATimeNotTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address checker keeps freed memory in quarantine, which a memory bound would count";
#endif
    constexpr int records = 120;
    constexpr std::size_t bodyBytes = 300 * 1024;  // lines of about 400 KB, a log of about 48 MB
    {
        InputOutputLogStore store(url, key);
        for (int index = 0; index < records; ++index) {
            auto r = record("r" + std::to_string(index), at(index % 2 ? "2026-04-01T00:00:00Z" : "2026-03-01T00:00:00Z"),
                            index == 7 ? std::optional<std::string>("asked") : std::nullopt);
            r.output = InputOutputLogContent::utf8(std::string(bodyBytes, static_cast<char>('a' + index % 26)));
            store.append(r);
        }
    }
    const auto logBytes = std::filesystem::file_size(url);
    // Above 45 MiB, so a read that held the whole file would exceed the 16 MiB bound several times
    // over.
    ASSERT_GT(logBytes, std::uintmax_t{45} << 20);
    constexpr std::uint64_t bound = std::uint64_t{16} << 20;  // a few lines, the copy buffer and a read chunk

    // Runs in a child process, so the peak resident set covers only this read and prune, and the
    // exit status carries the result.
    const int status = testing::runInChild([&] {
        InputOutputLogStore store(url, key);
        // Status 77 marks a system that cannot reset the peak; the parent turns it into a skip.
        if (!testing::resetPeakResidentBytes()) return 77;
        auto before = testing::residentBytes();
        if (store.readRecords("asked").size() != 1) return 2;
        // The bound applies to growth of the peak over the resident size before the call.
        if (testing::peakResidentBytes() - before > bound) return 3;
        testing::resetPeakResidentBytes();
        before = testing::residentBytes();
        store.pruneExpired(at("2026-03-15T00:00:00Z"), false);
        if (testing::peakResidentBytes() - before > bound) return 4;
        // Half the records survive the prune: 120 / 2 = 60.
        return store.readRecords().size() == records / 2 ? 0 : 5;
    });
    if (status == 77) GTEST_SKIP() << "the peak resident set cannot be reset here";
    EXPECT_NE(status, 2) << "the asked session's record was not read";
    EXPECT_NE(status, 3) << "a read of one session held more than " << bound << " bytes of a " << logBytes << "-byte log";
    EXPECT_NE(status, 4) << "a prune held more than " << bound << " bytes of a " << logBytes << "-byte log";
    EXPECT_EQ(status, 0);
}

// A log of which not one line opens with the key (the key was replaced or lost) is not emptied by
// the prune: it is moved aside whole, kept until every record in it has expired, and a new log begins.
TEST_F(InputOutputLogStoreTest, ALogNoLineOfWhichOpensIsSetAsideNotPruned) {
    const auto later = at("2026-04-01T00:00:00Z");
    for (const auto& r : {record("a", later), record("b", later), record("c", later)}) InputOutputLogStore(url, key).append(r);
    const auto written = *testing::fileBytes(url);
    // The set-aside copy takes the log's name plus .unreadable- and the day of the prune.
    const auto aside = url.parent_path() / "records.jsonl.enc.unreadable-2026-03-15";

    InputOutputLogStore replaced(url, otherKey);
    // No line opens with otherKey, so the whole log is moved aside rather than pruned line by
    // line.
    replaced.pruneExpired(at("2026-03-15T10:00:00Z"), false);
    EXPECT_FALSE(std::filesystem::exists(url)) << "a new log begins";
    EXPECT_EQ(testing::fileBytes(aside), written) << "kept as it was";
    EXPECT_EQ(testing::fileMode(aside), 0600u);
    // The copy keeps the lines byte for byte, so the original key still reads all three.
    EXPECT_EQ(InputOutputLogStore(aside, key).readRecords().size(), 3u) << "the right key still opens it";

    // The new log is pruned as usual, its lines opening with the new key.
    replaced.append(record("new", later));
    replaced.pruneExpired(at("2026-03-16T10:00:00Z"), false);
    EXPECT_EQ(replaced.readRecords().size(), 1u);

    // Another key again, on a later day: a second copy beside the first.
    InputOutputLogStore(url, std::string(32, '\x33')).pruneExpired(at("2026-03-20T10:00:00Z"), false);
    const auto newer = url.parent_path() / "records.jsonl.enc.unreadable-2026-03-20";
    EXPECT_EQ(testing::fileBytes(aside), written);
    EXPECT_EQ(InputOutputLogStore(newer, otherKey).readRecords().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(url));

    // Kept no longer than the longest retention (30 days) allows any record in it to live.
    replaced.append(record("newest", at("2026-06-01T00:00:00Z")));
    replaced.pruneExpired(at("2026-04-20T00:00:00Z"), false);
    // The older copy goes at this prune while the younger one stays until the next, so each copy
    // is aged from its own day.
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(newer));
    replaced.pruneExpired(at("2026-04-22T00:00:00Z"), false);
    EXPECT_FALSE(std::filesystem::exists(newer));
    // Only newest is left in the live log.
    EXPECT_EQ(replaced.readRecords().size(), 1u);
}

// A copy kept from an earlier key change may hold the only records of a key that comes back: a
// later set-aside, the same day or another within the retention, takes a name of its own.
TEST_F(InputOutputLogStoreTest, ASecondSetAsideNeverReplacesAYoungKeptCopy) {
    const auto later = at("2026-05-01T00:00:00Z");
    const std::string thirdKey(32, '\x33');
    struct Case {
        const char* name;
        const char* secondDay;
        const char* secondName;
    };
    // A second set-aside on the same day takes that day's name with .2 appended. On another day
    // within the retention it takes that day's name. The first copy is untouched in both cases.
    const std::vector<Case> cases = {
        {"the same day", "2026-03-15T18:00:00Z", "records.jsonl.enc.unreadable-2026-03-15.2"},
        {"a later day", "2026-04-10T09:00:00Z", "records.jsonl.enc.unreadable-2026-04-10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder.
        std::filesystem::remove_all(url.parent_path());
        InputOutputLogStore(url, key).append(record("first", later));
        InputOutputLogStore(url, otherKey).pruneExpired(at("2026-03-15T10:00:00Z"), false);
        const auto first = url.parent_path() / "records.jsonl.enc.unreadable-2026-03-15";
        const auto firstBytes = testing::fileBytes(first);
        ASSERT_TRUE(firstBytes);

        InputOutputLogStore(url, otherKey).append(record("second", later));
        // The log now holds one otherKey line, which thirdKey cannot open, so this prune sets the
        // log aside and reports the new path in setAside.
        const auto pruned = InputOutputLogStore(url, thirdKey).pruneExpired(at(c.secondDay), false);
        const auto second = url.parent_path() / c.secondName;
        EXPECT_EQ(pruned.setAside, second);
        EXPECT_EQ(testing::fileBytes(first), firstBytes) << "the first copy is untouched";
        EXPECT_EQ(InputOutputLogStore(first, key).readRecords().at(0).model, "first");
        EXPECT_EQ(InputOutputLogStore(second, otherKey).readRecords().at(0).model, "second");
        // unreadableCopies lists both copies, older first, though this store holds neither copy's
        // key.
        EXPECT_EQ(InputOutputLogStore(url, key).unreadableCopies(), (std::vector{first, second}));
    }
}

// Two processes whose keys differ (a key was replaced while one of them ran) write one log: the
// prune of each keeps every line of the other, and takes out only its own expired records.
TEST_F(InputOutputLogStoreTest, TwoKeysOnOneLogLoseNoRecordToEachOthersPrunes) {
    const auto expired = at("2026-03-10T00:00:00Z");
    const auto kept = at("2026-04-01T00:00:00Z");
    // Two stores on one log, each sealing with its own key.
    InputOutputLogStore first(url, key), second(url, otherKey);
    for (int index = 0; index < 3; ++index) {
        first.append(record("first-" + std::to_string(index), kept));
        second.append(record("second-" + std::to_string(index), kept));
    }
    first.append(record("first-expired", expired));
    second.append(record("second-expired", expired));
    // Reads leniently, so each store sees only its own records and skips the other's lines.
    const auto models = [&](InputOutputLogStore& store) {
        std::vector<std::string> found;
        for (const auto& r : store.readDecodableRecords()) found.push_back(r.model);
        return found;
    };
    using Models = std::vector<std::string>;
    const Models firsts = {"first-0", "first-1", "first-2"};
    const Models seconds = {"second-0", "second-1", "second-2"};

    struct Case {
        const char* name;
        InputOutputLogStore& pruner;
        std::size_t foreign;
        Models firstModels, secondModels;
    };
    // First prune: the first store drops first-expired and counts the second's four lines as
    // foreign, second-expired among them, since it cannot see their expiry. Then the second store
    // drops second-expired, leaving three foreign lines, and a repeat by the first changes
    // nothing.
    const std::vector<Case> cases = {
        {"the first prunes", first, 4, firsts, {"second-0", "second-1", "second-2", "second-expired"}},
        {"the second prunes", second, 3, firsts, seconds},
        {"the first again", first, 3, firsts, seconds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pruned = c.pruner.pruneExpired(at("2026-03-15T00:00:00Z"), false);
        EXPECT_EQ(pruned.foreignLines, c.foreign);
        EXPECT_EQ(pruned.damagedLines, 0u);
        // Some lines open with the pruning key, so the log is never set aside.
        EXPECT_FALSE(pruned.setAside);
        EXPECT_EQ(models(first), c.firstModels);
        EXPECT_EQ(models(second), c.secondModels);
    }
    // Three records of each key remain.
    EXPECT_EQ(lines(url).size(), 6u);
    EXPECT_TRUE(first.unreadableCopies().empty());
}

}  // namespace
}  // namespace corvane
