// Tutor settings: the enable options, validation, the stored file and the request envelope.
#include "harness/core/error.hpp"
#include "harness/core/file_reader.hpp"
#include "harness/core/tutor/tutor_manager.hpp"
#include "support/file_text.hpp"
#include "support/temp_home.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace wayloft {
namespace {

using corvane::testing::fileMode;
using corvane::testing::readAll;
using corvane::testing::TempHome;
using corvane::testing::writeRaw;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Maps the URL-safe characters back to the standard alphabet, then decodes by pushing six bits per
// character into bits and emitting a byte whenever at least eight are buffered. Leftover bits
// under eight are dropped, so unpadded text decodes. For example, "aGk" gives 18 bits, which yield
// the two bytes "hi" and two discarded bits. Any character outside the alphabet throws, and that
// includes '='.
std::string base64URLDecoded(std::string text) {
    // Rewriting '-' and '_' first lets a single standard alphabet serve for the lookup below.
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : text) {
        auto index = alphabet.find(c);
        if (index == std::string::npos) throw std::invalid_argument("not base64");
        // bits is never masked. Unsigned overflow only discards high bits, and only the low
        // count+6 bits are ever read.
        bits = (bits << 6) | static_cast<unsigned>(index);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Shifting by the remaining count takes the oldest eight buffered bits, so the
            // remaining count low bits stay for the next byte.
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Returns the message of a WayloftError thrown by body and also expects its kind to be
// commandFailed. If body throws nothing it returns "", so a case that wrongly succeeds fails as a
// mismatch against the expected text. Any other exception type is not caught here.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const WayloftError& error) {
        EXPECT_EQ(error.kind(), WayloftError::Kind::commandFailed);
        return error.message();
    }
    return "";
}

TEST(TutorEnablingTest, OptionsAndTheirMessages) {
    const WayloftTutorConfiguration current;
    struct Case {
        Words words;
        std::string message;
    };
    // A word starting with "--" after an option counts as a missing value, not as the value.
    // Integers reject a leading blank, trailing letters, decimals, "+-1" and one past the int64
    // maximum. The int64 minimum parses and fails only the range check. The timeout separates bad
    // syntax ("", blanks, a comma) from parsed but non-finite or non-positive values. A lone
    // no-break space counts as an empty model.
    const Case cases[] = {
        {{"--advisor-model", "--worker-model", "w"}, "Tutor option --advisor-model requires a value"},
        {{"--worker-model"}, "Tutor option --worker-model requires a value"},
        {{"--advisor-max-tool-calls"}, "Tutor option --advisor-max-tool-calls requires an integer"},
        {{"--worker-max-tool-calls", "--json"}, "Tutor option --worker-max-tool-calls requires an integer"},
        {{"--advisor-max-completion-tokens", "12a"}, "Tutor option --advisor-max-completion-tokens requires an integer"},
        {{"--advisor-max-completion-tokens", "+-1"}, "Tutor option --advisor-max-completion-tokens requires an integer"},
        {{"--worker-max-completion-tokens", "1.0"}, "Tutor option --worker-max-completion-tokens requires an integer"},
        {{"--worker-max-completion-tokens", " 7"}, "Tutor option --worker-max-completion-tokens requires an integer"},
        {{"--worker-max-completion-tokens", "9223372036854775808"},
         "Tutor option --worker-max-completion-tokens requires an integer"},
        {{"--worker-max-tool-calls", "0"}, "Tutor worker max tool calls must be between 1 and 25"},
        {{"--worker-max-tool-calls", "26"}, "Tutor worker max tool calls must be between 1 and 25"},
        {{"--advisor-max-tool-calls", "-3"}, "Tutor advisor max tool calls must be between 1 and 25"},
        {{"--advisor-max-completion-tokens", "65537"},
         "Tutor advisor max completion tokens must be between 1 and 65536"},
        {{"--worker-max-completion-tokens", "-9223372036854775808"},
         "Tutor worker max completion tokens must be between 1 and 65536"},
        {{"--upstream-timeout-seconds"}, "Tutor option --upstream-timeout-seconds requires a value"},
        {{"--upstream-timeout-seconds", "--required"}, "Tutor option --upstream-timeout-seconds requires a value"},
        {{"--upstream-timeout-seconds", "abc"}, "Tutor upstream timeout requires a number of seconds"},
        {{"--upstream-timeout-seconds", " 2"}, "Tutor upstream timeout requires a number of seconds"},
        {{"--upstream-timeout-seconds", "2 "}, "Tutor upstream timeout requires a number of seconds"},
        {{"--upstream-timeout-seconds", "2,5"}, "Tutor upstream timeout requires a number of seconds"},
        {{"--upstream-timeout-seconds", ""}, "Tutor upstream timeout requires a number of seconds"},
        {{"--upstream-timeout-seconds", "0"}, "Tutor upstream timeout must be a finite positive number of seconds"},
        {{"--upstream-timeout-seconds", "-5"}, "Tutor upstream timeout must be a finite positive number of seconds"},
        {{"--upstream-timeout-seconds", "inf"}, "Tutor upstream timeout must be a finite positive number of seconds"},
        {{"--upstream-timeout-seconds", "nan"}, "Tutor upstream timeout must be a finite positive number of seconds"},
        {{"--upstream-timeout-seconds", "1e999"}, "Tutor upstream timeout must be a finite positive number of seconds"},
        {{"--advisor-model", " \n\t"}, "Tutor advisor model cannot be empty"},
        {{"--worker-model", "\u00a0"}, "Tutor worker model cannot be empty"},
        {{"--required", "--automatic"}, "Choose either --automatic or --required, not both"},
        {{"--worker-web", "--no-worker-web"}, "Choose either --worker-web or --no-worker-web, not both"},
        // The policy conflict is named first, whatever came first.
        {{"--worker-web", "--no-worker-web", "--automatic", "--required"},
         "Choose either --automatic or --required, not both"},
        {{"--web"}, "Unknown Tutor option: --web"},
        {{"status"}, "Unknown Tutor option: status"},
    };
    for (const auto& c : cases) {
        // Labels a failing case with its first one or two words. The empty check only guards the
        // index, since every case has words.
        SCOPED_TRACE(c.words.empty() ? "" : c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        // current is const and the result is discarded, so only the thrown message is compared.
        // Each case starts from the same unchanged configuration.
        EXPECT_EQ(failure([&] { (void)current.enabling(c.words); }), c.message);
    }
}

TEST(TutorEnablingTest, AcceptedValues) {
    WayloftTutorConfiguration current;
    // A non-default backend shows that enabling carries the backend over, since no option here
    // sets it.
    current.backend = WayloftTutorBackend::bespoke;

    // With no words, the result differs from the input only in enabled being set to true.
    auto none = current.enabling({});
    auto expected = current;
    expected.enabled = true;
    EXPECT_EQ(none, expected);

    // The advisor model is given twice and the later "last/wins" replaces "a/b". A leading '+' is
    // accepted on integers and on the timeout. The bounds 65536, 1 and 25 are inclusive, and
    // --json is accepted rather than reported as unknown.
    auto all = current.enabling({"--advisor-model", "a/b", "--worker-model", " w ", "--advisor-max-completion-tokens",
                                 "65536", "--advisor-max-tool-calls", "+7", "--worker-max-completion-tokens", "1",
                                 "--worker-max-tool-calls", "25", "--upstream-timeout-seconds", "+2.5", "--required",
                                 "--worker-web", "--json", "--advisor-model", "last/wins"});
    EXPECT_TRUE(all.enabled);
    EXPECT_EQ(all.backend, WayloftTutorBackend::bespoke);
    // Roles compare as model, max completion tokens, max tool calls, which matches the option
    // values given above.
    EXPECT_EQ(all.advisor, (WayloftTutorRole{"last/wins", 65536, 7}));
    // Checked trimmed, kept as given.
    EXPECT_EQ(all.worker, (WayloftTutorRole{" w ", 1, 25}));
    EXPECT_EQ(all.upstreamTimeoutSeconds, 2.5);
    EXPECT_EQ(all.consultationPolicy, WayloftTutorConsultationPolicy::required);
    EXPECT_TRUE(all.workerWebAccess);

    // The timeout parser takes exponent, hexadecimal float (0x1p1 is 1 × 2¹ = 2), leading-dot and
    // plain integer forms.
    const std::pair<const char*, double> numbers[] = {{"1e1", 10}, {"0x1p1", 2}, {".5", 0.5}, {"3", 3}};
    for (const auto& [word, seconds] : numbers)
        EXPECT_EQ(current.enabling({"--upstream-timeout-seconds", word}).upstreamTimeoutSeconds, seconds) << word;
    // This option empties the optional timeout rather than setting a number. A saved file then
    // omits the key.
    EXPECT_FALSE(current.enabling({"--default-upstream-timeout"}).upstreamTimeoutSeconds);
    // Repeating the same policy flag is not a conflict. --automatic turns the required policy of
    // all back to automatic, and --no-worker-web alone is accepted.
    EXPECT_EQ(all.enabling({"--automatic", "--automatic", "--no-worker-web"}).consultationPolicy,
              WayloftTutorConsultationPolicy::automatic);
}

// validated stops at the first failing check. Each step clears only the error just reported, so
// the next message shows what is checked next: timeout, then schema version, then advisor model,
// then worker limits.
TEST(TutorValidationTest, ChecksInOrder) {
    WayloftTutorConfiguration bad;
    bad.upstreamTimeoutSeconds = -1;
    bad.schemaVersion = 2;
    bad.advisor.model = "";
    EXPECT_EQ(failure([&] { bad.validated(); }),
              "Tutor upstream timeout must be a finite positive number of seconds");
    // An absent timeout passes validation, so the schema version is reached next.
    bad.upstreamTimeoutSeconds.reset();
    EXPECT_EQ(failure([&] { bad.validated(); }), "Unsupported Tutor configuration schema: 2");
    bad.schemaVersion = 1;
    // This is broken before the advisor model is repaired, so the next message proves the advisor
    // model is checked before the worker's limits.
    bad.worker.maxToolCalls = 0;
    EXPECT_EQ(failure([&] { bad.validated(); }), "Tutor advisor model cannot be empty");
    bad.advisor.model = "m";
    EXPECT_EQ(failure([&] { bad.validated(); }), "Tutor worker max tool calls must be between 1 and 25");
}

// Members are built in declaration order, so paths exists before manager and file are built from
// it. Each test gets its own temporary home.
class TutorManagerTest : public ::testing::Test {
protected:
    TempHome home;
    WayloftPaths paths;
    WayloftTutorManager manager{paths};
    fs::path file = paths.tutorConfiguration();
};

TEST_F(TutorManagerTest, WithoutAFileTheDefaultsApplyAndNothingIsWritten) {
    // Loading with no file returns the default configuration instead of failing.
    auto loaded = manager.load();
    EXPECT_EQ(loaded, WayloftTutorConfiguration{});
    EXPECT_FALSE(loaded.enabled);
    EXPECT_EQ(loaded.advisor, (WayloftTutorRole{"~anthropic/claude-opus-latest", 4096, 3}));
    EXPECT_EQ(loaded.worker, (WayloftTutorRole{"~anthropic/claude-haiku-latest", 2048, 5}));
    EXPECT_EQ(loaded.upstreamTimeoutSeconds, 90);
    // The defaults are disabled, and a disabled configuration produces no header value.
    EXPECT_FALSE(manager.requestHeaderValue());
    // Loading creates nothing, not even the root folder.
    EXPECT_FALSE(fs::exists(paths.root()));

    // A dangling link counts as no file.
    fs::create_directories(paths.config());
    // The link points to a path that does not exist, and load treats it like an absent file rather
    // than an error.
    fs::create_symlink(home.root() / "nowhere", file);
    EXPECT_EQ(manager.load(), WayloftTutorConfiguration{});
}

TEST_F(TutorManagerTest, SavedFileIsPrivateSortedAndReadsBack) {
    auto configuration = WayloftTutorConfiguration{}.enabling({"--required", "--worker-web"});
    // save makes the file owner-only and the config and root folders owner-only as well, as the
    // three modes below check.
    manager.save(configuration);

    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(fileMode(paths.config()), 0700u);
    EXPECT_EQ(fileMode(paths.root()), 0700u);
    const std::string text = readAll(file);
    EXPECT_NE(text.find("\"~anthropic/claude-opus-latest\""), std::string::npos) << text;
    // The C++ literal is a backslash followed by a slash, so this checks that '/' in model names
    // is written without escaping.
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // Keys are written in sorted order: advisor before backend, upstream_timeout_seconds before
    // worker.
    EXPECT_LT(text.find("\"advisor\""), text.find("\"backend\""));
    EXPECT_LT(text.find("\"upstream_timeout_seconds\""), text.find("\"worker\""));
    EXPECT_NE(text.find("\n  \"enabled\""), std::string::npos) << "indented";
    EXPECT_EQ(manager.load(), configuration);
    // Nothing is left beside it.
    EXPECT_EQ(corvane::testing::namesIn(paths.config()), std::vector<std::string>{"tutor.json"});

    // An absent timeout leaves the key out.
    manager.save(configuration.enabling({"--default-upstream-timeout"}));
    // With the timeout absent, the key is left out of the text and load gives back an empty
    // optional.
    EXPECT_EQ(readAll(file).find("upstream_timeout_seconds"), std::string::npos);
    EXPECT_FALSE(manager.load().upstreamTimeoutSeconds);
}

TEST_F(TutorManagerTest, AnInvalidConfigurationIsNotSaved) {
    // A valid file is saved first so that the failed save below can be shown to leave it byte for
    // byte unchanged.
    manager.save(WayloftTutorConfiguration{});
    const std::string before = readAll(file);
    auto bad = WayloftTutorConfiguration{};
    bad.advisor.maxToolCalls = 26;
    // save validates before writing and throws the validation message.
    EXPECT_EQ(failure([&] { manager.save(bad); }), "Tutor advisor max tool calls must be between 1 and 25");
    EXPECT_EQ(readAll(file), before);
}

// A stored document with some members changed (a null value removes the member).
std::string document(const boost::json::object& changes) {
    // Limits of 1 are inside both ranges, so the base document decodes and validates as it stands.
    const boost::json::object role{{"model", "m"}, {"max_completion_tokens", 1}, {"max_tool_calls", 1}};
    boost::json::object object{{"schema_version", 1},          {"enabled", true},   {"backend", "openrouter"},
                               {"consultation_policy", "automatic"}, {"advisor", role},  {"worker", role},
                               {"worker_web_access", false}};
    // A null change removes the key and any other value adds or replaces it. For example,
    // {"worker", nullptr} yields a document with no worker member.
    for (const auto& change : changes) {
        if (change.value().is_null()) object.erase(change.key());
        else object[change.key()] = change.value();
    }
    return boost::json::serialize(object);
}

TEST_F(TutorManagerTest, FilesThatDoNotDecode) {
    // "" and "{" are not JSON. The rest are JSON of the wrong shape: a top-level array, unknown
    // enum strings (matching is case-sensitive, so "Required" fails), a string for a boolean, a
    // missing role, a role without max_tool_calls, a fractional schema version and a timeout given
    // as a string.
    const std::string broken[] = {
        "",
        "{",
        "[]",
        document({{"backend", "other"}}),
        document({{"consultation_policy", "Required"}}),
        document({{"enabled", "yes"}}),
        document({{"worker", nullptr}}),
        document({{"advisor", boost::json::object{{"model", "m"}, {"max_completion_tokens", 1}}}}),
        document({{"schema_version", 1.5}}),
        document({{"upstream_timeout_seconds", "90"}}),
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        writeRaw(file, text);
        // try/catch is used instead of EXPECT_THROW so that the message can be compared as well.
        try {
            manager.load();
            ADD_FAILURE() << "decoded";
        } catch (const WayloftError& error) {
            // Text that is not JSON says why; JSON of the wrong shape names the file.
            EXPECT_EQ(error.message(), text.size() <= 1 ? "Invalid JSON in " + file.string() + ": incomplete JSON"
                                                        : "Invalid JSON from " + file.string());
        }
        // The header is built from the stored file, so the same bad file makes it throw rather
        // than return nothing.
        EXPECT_THROW(manager.requestHeaderValue(), WayloftError);
    }

    // Unknown keys are ignored, a missing timeout is absent, 2.0 is a whole number.
    writeRaw(file, document({{"backend", "bespoke"}, {"extra", boost::json::array{1}}}));
    auto loaded = manager.load();
    EXPECT_EQ(loaded.backend, WayloftTutorBackend::bespoke);
    EXPECT_FALSE(loaded.upstreamTimeoutSeconds);
    // 2.0 decodes as the integer 2, unlike 1.5 above, so the failure comes from the schema check
    // rather than from decoding.
    writeRaw(file, document({{"schema_version", 2.0}}));
    EXPECT_EQ(failure([&] { manager.load(); }), "Unsupported Tutor configuration schema: 2");
    // 0 decodes fine. The message shows that load also validates what it decoded.
    writeRaw(file, document({{"upstream_timeout_seconds", 0}}));
    EXPECT_EQ(failure([&] { manager.load(); }), "Tutor upstream timeout must be a finite positive number of seconds");

    fs::remove(file);
    // With a folder in place of the file, the reader's FileReadError reaches the caller rather
    // than a WayloftError.
    fs::create_directories(file);
    try {
        manager.load();
        ADD_FAILURE() << "loaded";
    } catch (const files::FileReadError& error) {
        EXPECT_EQ(std::string(error.what()), "Could not read " + file.string() + ": it is a folder, not a regular file.");
    }
}

TEST_F(TutorManagerTest, EnvelopeOfTheDefaults) {
    // enabling({}) only sets enabled, so the header carries every default.
    manager.save(WayloftTutorConfiguration{}.enabling({}));
    auto header = manager.requestHeaderValue();
    ASSERT_TRUE(header);
    // The header must be unpadded base64url, so none of '+', '/' or '=' may appear.
    EXPECT_EQ(header->find_first_of("+/="), std::string::npos) << *header;
    const std::string json = base64URLDecoded(*header);
    // The envelope is compact JSON with sorted keys. It uses "version" where the file has
    // "schema_version" and has no "enabled" key.
    EXPECT_EQ(json,
              R"({"advisor":{"max_completion_tokens":4096,"max_tool_calls":3,"model":"~anthropic/claude-opus-latest"},)"
              R"("backend":"openrouter","consultation_policy":"automatic","upstream_timeout_seconds":90,"version":1,)"
              R"("worker":{"max_completion_tokens":2048,"max_tool_calls":5,"model":"~anthropic/claude-haiku-latest"},)"
              R"("worker_web_access":false})");
    EXPECT_EQ(WayloftTutorManager::requestHeader, "X-Wayloft-Tutor");

    // Other lengths and byte values, and the text decodes back to the settings.
    for (const char* model : {"a", "ab", "abc", "~~>>?\xc3\xa9", "x/y"}) {
        auto configuration = WayloftTutorConfiguration{}.enabling(
            {"--advisor-model", model, "--default-upstream-timeout", "--required", "--worker-web"});
        manager.save(configuration);
        auto value = manager.requestHeaderValue();
        ASSERT_TRUE(value);
        EXPECT_EQ(value->find_first_of("+/="), std::string::npos) << *value;
        // Decoding and parsing back must recover the exact model bytes and the chosen options.
        auto decoded = boost::json::parse(base64URLDecoded(*value)).as_object();
        EXPECT_EQ(decoded.at("advisor").at("model").as_string(), model);
        EXPECT_EQ(decoded.at("consultation_policy").as_string(), "required");
        EXPECT_EQ(decoded.at("worker_web_access").as_bool(), true);
        // An absent timeout is left out of the envelope as well as the file.
        EXPECT_FALSE(decoded.contains("upstream_timeout_seconds"));
        EXPECT_FALSE(decoded.contains("enabled"));
    }

    // Saving a disabled configuration makes the header absent again.
    manager.save(WayloftTutorConfiguration{});
    EXPECT_FALSE(manager.requestHeaderValue());
}

}  // namespace
}  // namespace wayloft
