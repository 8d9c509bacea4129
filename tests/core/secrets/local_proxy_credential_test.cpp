#include "core/secrets/local_proxy_credential.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "core/format/json.hpp"
#include "core/platform/files.hpp"
#include "core/secrets/fallback_secrets_provider.hpp"
#include "core/secrets/file_secrets_provider.hpp"
#include "core/secrets/keychain_secrets_provider.hpp"
#include "core/secrets/secrets_error.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_home.hpp"
#include "support/file_text.hpp"

namespace corvane {
namespace {

namespace credential = LocalProxyCredential;

bool looksGenerated(const std::string& value) {
    if (value.size() != 52 || value.rfind(credential::generatedPrefix, 0) != 0) return false;
    for (char c : value.substr(credential::generatedPrefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

TEST(LocalProxyCredential, PrefixAndPlaceholderHaveTheirShape) {
    EXPECT_EQ(credential::generatedPrefix.size(), 9u);
    EXPECT_EQ(credential::generatedPrefix.back(), '_');
    for (char c : credential::generatedPrefix) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_');
    EXPECT_EQ(credential::unauthenticatedClientToken.size(), 23u);
}

TEST(LocalProxyCredential, RequiresAuthentication) {
    EXPECT_FALSE(credential::requiresAuthentication(false, std::nullopt));
    EXPECT_FALSE(credential::requiresAuthentication(false, std::string(" \n\t")));
    EXPECT_FALSE(credential::requiresAuthentication(false, std::string("")));
    EXPECT_TRUE(credential::requiresAuthentication(false, std::string("sk")));
    EXPECT_TRUE(credential::requiresAuthentication(true, std::nullopt));
    EXPECT_TRUE(credential::requiresAuthentication(true, std::string(" ")));
}

TEST(LocalProxyCredential, CreatesOnceAndThenReturnsTheStoredValue) {
    testing::TempHome home;
    FileSecretsProvider store(home.secretsDir());
    const auto created = credential::resolveOrCreate(store);
    EXPECT_TRUE(looksGenerated(created)) << created;
    EXPECT_EQ(store.get("LITELLM_MASTER_KEY"), created);
    EXPECT_EQ(credential::resolveOrCreate(store), created);
    EXPECT_EQ(credential::resolveForClient(std::nullopt, store), created);
    EXPECT_EQ(credential::resolveForClient(true, store), created);
    FileSecretsProvider other(home.secretsDir());
    EXPECT_NE(credential::resolveOrCreate(other), std::string());
    EXPECT_EQ(credential::resolveOrCreate(other), created);
}

TEST(LocalProxyCredential, GeneratedValuesDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        testing::TempHome home;
        FileSecretsProvider store(home.secretsDir());
        auto value = credential::resolveOrCreate(store);
        EXPECT_TRUE(looksGenerated(value));
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(LocalProxyCredential, StoredValueIsTrimmedButNotRewritten) {
    testing::TempHome home;
    FileSecretsProvider store(home.secretsDir());
    store.set("LITELLM_MASTER_KEY", "  my-own-token\n");
    EXPECT_EQ(credential::resolveOrCreate(store), "my-own-token");
    EXPECT_EQ(store.get("LITELLM_MASTER_KEY"), "  my-own-token\n");
}

TEST(LocalProxyCredential, BlankStoredValueIsReplaced) {
    testing::TempHome home;
    FileSecretsProvider store(home.secretsDir());
    store.set("LITELLM_MASTER_KEY", " \n ");
    const auto value = credential::resolveOrCreate(store);
    EXPECT_TRUE(looksGenerated(value));
    EXPECT_EQ(store.get("LITELLM_MASTER_KEY"), value);
}

TEST(LocalProxyCredential, PlaceholderForUnauthenticatedProxiesTouchesNoStore) {
    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    keychain->put("corvane", "LITELLM_MASTER_KEY", "stored");
    FallbackSecretsProvider store(std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain",
                                  std::make_shared<FileSecretsProvider>(home.configDir()));
    EXPECT_EQ(credential::resolveForClient(false, store), "harbor-offline-nobearer");
    EXPECT_EQ(keychain->calls(), 0);
    EXPECT_FALSE(std::filesystem::exists(home.configDir()));
}

TEST(LocalProxyCredential, StoreFailuresPassThroughAndReturnNothing) {
    testing::TempHome home;
    std::filesystem::create_directories(home.secretsDir());
    {
        FileSecretsProvider store(home.secretsDir());
        std::ofstream(store.secretsFileURL()) << "[broken";
        EXPECT_THROW(credential::resolveOrCreate(store), SecretsFileDecodingError);
        EXPECT_EQ(testing::fileBytes(store.secretsFileURL()), "[broken");
    }
    auto keychain = std::make_shared<testing::FakeKeychain>();
    keychain->addStatus = -25293;
    keychain->copyStatus = -25308;  // the write cannot be verified either
    FallbackSecretsProvider store(std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain",
                                  std::make_shared<FileSecretsProvider>(home.configDir()));
    EXPECT_THROW(credential::resolveOrCreate(store), SecretsError);
}

TEST(LocalProxyCredential, KeychainStoreKeepsTheCredentialOutOfTheFile) {
    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    FallbackSecretsProvider store(std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain",
                                  std::make_shared<FileSecretsProvider>(home.configDir()));
    const auto value = credential::resolveOrCreate(store);
    EXPECT_EQ(keychain->stored("corvane", "LITELLM_MASTER_KEY"), value);
    EXPECT_EQ(testing::fileBytes(home.configDir() / "secrets.json"), "{}");
}

// A key store that holds the credential but does not give it (no answer in time, locked) fails
// the call, and no second credential is made beside it; once it answers, its own is used. A
// session without any key store still gets one, in the file.
TEST(LocalProxyCredential, OnlyAKeyStoreThatAnsweredNoneGetsANewCredential) {
    constexpr const char* stored = "cvnlocal_kept-in-the-keychain";
    const struct {
        const char* name;
        std::function<void(testing::FakeKeychain&)> arrange;
    } silent[] = {
        {"no answer once", [](testing::FakeKeychain& k) { k.readsUnanswered = true; }},
        {"locked", [](testing::FakeKeychain& k) { k.locked = true; }},
    };
    for (const auto& c : silent) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        auto keychain = std::make_shared<testing::FakeKeychain>();
        keychain->put("corvane", "LITELLM_MASTER_KEY", stored);
        c.arrange(*keychain);
        FallbackSecretsProvider store(std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain",
                                      std::make_shared<FileSecretsProvider>(home.configDir()));
        try {
            credential::resolveOrCreate(store);
            ADD_FAILURE() << "a credential was returned";
        } catch (const SecretsError& error) {
            EXPECT_STREQ(error.what(),
                         "Primary credential storage (keychain) did not answer or could not be read, so no new "
                         "credential was made. Unlock or repair primary storage and retry.");
        }
        EXPECT_FALSE(std::filesystem::exists(home.configDir() / "secrets.json"));
        EXPECT_EQ(keychain->stored("corvane", "LITELLM_MASTER_KEY"), stored);

        keychain->readsUnanswered = keychain->locked = false;
        EXPECT_EQ(credential::resolveOrCreate(store), stored);
    }

    testing::TempHome home;
    auto keychain = std::make_shared<testing::FakeKeychain>();
    keychain->unavailable = true;
    FallbackSecretsProvider store(std::make_shared<KeychainSecretsProvider>("corvane", keychain), "keychain",
                                  std::make_shared<FileSecretsProvider>(home.configDir()));
    const auto made = credential::resolveOrCreate(store);
    EXPECT_TRUE(looksGenerated(made));
    EXPECT_EQ(FileSecretsProvider(home.configDir()).get("LITELLM_MASTER_KEY"), made);
}

TEST(LocalProxyCredential, RacingProcessesEndWithOneCredential) {
    testing::TempHome home;
    constexpr int racers = 8;
    int ready[2], go[2], results[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < racers; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
            if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // all start when the pipe closes
            try {
                FileSecretsProvider store(home.secretsDir());
                const auto value = credential::resolveOrCreate(store) + "\n";
                if (::write(results[1], value.data(), value.size()) != static_cast<ssize_t>(value.size())) ::_exit(3);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(results[1]);
    for (int i = 0; i < racers; ++i) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    char buffer[1024];
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    ::close(results[0]);
    ::close(ready[0]);

    std::set<std::string> distinct;
    int count = 0;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        distinct.insert(all.substr(start, end - start));
        ++count;
    }
    EXPECT_EQ(count, racers);
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_TRUE(looksGenerated(*distinct.begin()));
    FileSecretsProvider store(home.secretsDir());
    EXPECT_EQ(store.get("LITELLM_MASTER_KEY"), *distinct.begin());
}

TEST(LocalProxyCredential, UpdatingManagedXcodeSettings) {
    const std::string token = "cvnlocal_abc";
    EXPECT_EQ(credential::updatingManagedXcodeSettings(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"cvnlocal_abc"}})", token),
              std::nullopt);
    for (const char* unchanged : {R"({"other":1})", R"({"env":"text"})", R"([{"env":{}}])", R"("env")"})
        EXPECT_EQ(credential::updatingManagedXcodeSettings(unchanged, token), std::nullopt) << unchanged;
    EXPECT_THROW(credential::updatingManagedXcodeSettings("{not json", token), json::ParseError);

    for (const char* settings :
         {R"({"z":true,"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:4000","EXTRA":"x"}})",
          R"({"z":true,"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:4000","EXTRA":"x","ANTHROPIC_AUTH_TOKEN":"old"}})",
          R"({"z":true,"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:4000","EXTRA":"x","ANTHROPIC_AUTH_TOKEN":5}})"}) {
        SCOPED_TRACE(settings);
        auto updated = credential::updatingManagedXcodeSettings(settings, token);
        ASSERT_TRUE(updated);
        auto document = json::parse(*updated).as_object();
        const auto& env = document.at("env").as_object();
        EXPECT_EQ(env.at("ANTHROPIC_AUTH_TOKEN").as_string(), token);
        EXPECT_EQ(env.at("ANTHROPIC_BASE_URL").as_string(), "http://127.0.0.1:4000");
        EXPECT_EQ(env.at("EXTRA").as_string(), "x");
        EXPECT_EQ(document.at("z").as_bool(), true);
        EXPECT_NE(updated->find('\n'), std::string::npos);             // pretty-printed
        EXPECT_LT(updated->find("\"env\""), updated->find("\"z\""));  // keys sorted
    }
}

}  // namespace
}  // namespace corvane
